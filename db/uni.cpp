// Connection, transaction and query objects over the Firebird object API.
#include "db/uni.h"

#include "db/uni_internal.h"

#include <iberror.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <functional>

using namespace uni_detail;
using Firebird::IMessageMetadata;
using Firebird::IStatement;
using Firebird::ITransaction;
using Firebird::IXpbBuilder;

namespace {

// SQL dialect passed to every prepare.
constexpr unsigned k_dialect = 3;
constexpr unsigned k_utf8 = 4;
constexpr unsigned k_none = 0;
constexpr unsigned k_octets = 1;
// Longest text sent as VARCHAR; a longer text value with no described conversion is sent as a text
// BLOB.
constexpr unsigned k_max_varchar = 32765;
// Bytes per BLOB segment, both for the chunks that are written and for the read buffer.
constexpr unsigned k_blob_segment = 32768;
// Seconds, used for a remote attachment when no ConnectTimeout option is given.
constexpr int k_default_connect_timeout = 10;

// A value of the message buffer, which holds it unaligned.
template <class T> T load(const unsigned char* p)
{
    // Copies instead of casting the pointer, since the offset need not suit the alignment of T.
    T value {};
    std::memcpy(&value, p, sizeof value);
    return value;
}

template <class T> void store(unsigned char* p, const T& value)
{
    std::memcpy(p, &value, sizeof value);
}

bool is_lock_code(intptr_t code)
{
    // Lock, deadlock, update-conflict and lock-timeout codes, which make IsTransient true
    // alongside connection errors.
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

std::string to_upper(std::string s)
{
    return upper_ascii(std::move(s));
}

// Firebird writes host and port as "host/port"; "host:port" is accepted too.
std::string server_prefix(const std::string& server)
{
    std::string s = server;
    // A colon becomes a slash only when there is a single colon and no slash: "host:3050" becomes
    // "host/3050", while "::1" and "host/3050" stay as given.
    auto colon = s.find(':');
    if (colon != std::string::npos && s.find(':', colon + 1) == std::string::npos
        && s.find('/') == std::string::npos)
        s[colon] = '/';
    return s;
}

bool autocommit_of(const TSpecificOptions& options)
{
    // Only the text False, in any case, turns automatic commit off; a missing or empty option, or
    // "0", leaves it on.
    return !equals_no_case(options.Value("AutoCommit"), "False");
}

} // namespace

namespace uni_detail {

void ConnectionImpl::check(Status& status)
{
    if (!status.failed())
        return;
    // The error is taken before the status is reset, so the same Status can be used again after
    // the throw is caught.
    auto error = status.error();
    status.get()->init();
    fail(error);
}

void ConnectionImpl::fail(const EDatabaseError& error)
{
    // A connection marked broken has its attachment replaced by revalidate before new work, as
    // long as no transaction runs on it.
    if (error.IsConnectionError())
        broken = true;
    throw error;
}

void QueryImpl::parse(const std::string& text)
{
    // Unchanged text is not parsed again, which also keeps its prepared statement.
    if (parsed && parsed_from == text)
        return;
    sql = parse_named_parameters(text);
    // Values survive for names the new text still uses and are dropped for all others; a name used
    // twice, as in :a ... :a, keeps one parameter for both positions.
    std::map<std::string, TUniParam> kept;
    for (const auto& name : sql.positions) {
        if (kept.count(name))
            continue;
        auto it = params.find(name);
        kept.emplace(name, it != params.end() ? std::move(it->second) : TUniParam());
    }
    params = std::move(kept);
    parsed_from = text;
    parsed = true;
    // A statement of another text is of no use.
    release_statement();
}

const Value& QueryImpl::value(size_t index) const
{
    static const Value null_value;
    // In edit or insert mode the fields read the row being edited; in browse mode a position past
    // the last row reads as null instead of failing.
    if (state != QueryState::Browse)
        return edit_row[index];
    if (position >= rows.size())
        return null_value;
    return rows[position][index];
}

void QueryImpl::assign(size_t index, Value v)
{
    if (state == QueryState::Browse)
        throw EDatabaseError("Field '" + columns[index].name
            + "' cannot be modified: the data set is not in edit or insert mode");
    edit_row[index] = std::move(v);
    // Post sends only assigned columns, so a field set back to its old value still counts as
    // changed.
    assigned[index] = true;
}

// Everything that needs the private parts of the public classes.
struct Access {
    static ConnectionImpl& of(TUniConnection& c) { return *c.m_impl; }
    static TransactionImpl& of(TUniTransaction& t) { return *t.m_impl; }
    static QueryImpl& of(TUniQuery& q) { return *q.m_impl; }
    static Value& of(TUniParam& p) { return *p.m_value; }
    static QueryImpl& of(TField& f) { return *f.m_query->m_impl; }

    // ---- attachments ----

    static AttachmentPtr attach(TUniConnection& conn, ClientLibrary& library)
    {
        Status status(library);
        // The DPB carries user, password, UTF8 text, provider and timeout; an empty Username or
        // Password is left out.
        XpbPtr dpb(library.util->getXpbBuilder(status.get(), IXpbBuilder::DPB, nullptr, 0));
        status.check();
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
            dpb->insertString(status.get(), isc_dpb_config, major >= 4 ? "Providers=Engine13" : "Providers=Engine12");
            target = conn.Database;
        } else {
            dpb->insertString(status.get(), isc_dpb_config, "Providers=Remote");
            int timeout = k_default_connect_timeout;
            if (conn.SpecificOptions.Has("ConnectTimeout")) {
                try {
                    // std::stoi reads a leading number, so "15s" gives 15; text without a leading
                    // number fails and is reported with the option's value.
                    timeout = std::stoi(conn.SpecificOptions.Value("ConnectTimeout"));
                } catch (const std::exception&) {
                    throw EDatabaseError(
                        "Invalid ConnectTimeout \"" + conn.SpecificOptions.Value("ConnectTimeout") + "\"");
                }
            }
            // Zero or a negative timeout adds no timeout tag.
            if (timeout > 0)
                dpb->insertInt(status.get(), isc_dpb_connect_timeout, timeout);
            // For Server "host:3050" and Database "/data/app.fdb" the target is
            // "host/3050:/data/app.fdb".
            target = server_prefix(conn.Server) + ":" + conn.Database;
        }
        status.check();

        auto* raw = library.provider->attachDatabase(
            status.get(), target.c_str(), dpb->getBufferLength(status.get()), dpb->getBuffer(status.get()));
        if (status.failed()) {
            auto e = status.error();
            // Rethrown with the connection flag set, so every failure to attach counts as a
            // connection error whatever its codes.
            throw EDatabaseError(e.what(), e.ErrorCodes(), true);
        }
        return AttachmentPtr(raw, AttachmentDeleter { &library });
    }

    // `notify`: call AfterConnect; not for a transparent replacement, which
    // may happen in the middle of a query's work.
    static void open(TUniConnection& conn, bool notify = true)
    {
        auto& c = of(conn);
        // Already attached: nothing to do, and AfterConnect is not called again.
        if (c.attachment)
            return;
        if (!conn.ProviderName.empty() && !equals_no_case(conn.ProviderName, "InterBase")
            && !equals_no_case(conn.ProviderName, "Firebird"))
            throw EDatabaseError("Unknown provider \"" + conn.ProviderName + "\"");
        auto& library = load_client_library(conn.SpecificOptions.Value("ClientLibrary"));
        c.library = &library;
        // Library, server, database, user and a hash of the password form the pool key, so
        // attachments with different credentials are not shared.
        c.key = PoolKey { library.path, conn.Server, conn.Database, conn.Username,
            std::hash<std::string> {}(conn.Password) };
        c.pooled = conn.Pooling;
        AttachmentPtr attachment;
        // A pooled connection first takes an attachment from the pool and opens a new one only
        // when the pool gives none.
        if (c.pooled)
            attachment = pool_take(c.key, library);
        if (!attachment)
            attachment = attach(conn, library);
        c.attachment = std::move(attachment);
        // A fresh attachment starts unbroken, so revalidate does not replace it at once.
        c.broken = false;
        c.last_used = Clock::now();
        // A new generation makes prepared report every statement prepared on an earlier attachment
        // as stale.
        ++c.generation;
        if (notify && conn.AfterConnect)
            conn.AfterConnect();
    }

    static void close(TUniConnection& conn) noexcept
    {
        auto& c = of(conn);
        // Iterates a copy, since unbinding a query erases it from c.queries through
        // release_statement.
        for (auto* query : std::vector<TUniQuery*>(c.queries.begin(), c.queries.end()))
            unbind_query(*query);
        release_attachment(conn);
    }

    // Ends the transactions and statements on the attachment and hands it to
    // the pool or detaches it. Fetched rows of the queries stay.
    static void release_attachment(TUniConnection& conn) noexcept
    {
        auto& c = of(conn);
        for (auto* query : std::vector<TUniQuery*>(c.queries.begin(), c.queries.end()))
            of(*query).release_statement();
        // A copy again, since drop_transaction erases from c.transactions.
        for (auto* transaction : std::vector<TUniTransaction*>(c.transactions.begin(), c.transactions.end()))
            drop_transaction(*transaction);
        if (!c.attachment)
            return;
        // Only a healthy attachment of a pooled connection is offered to the pool; errors there
        // are swallowed to keep this noexcept, and the reset below clears whatever is left.
        if (c.pooled && !c.broken) {
            try {
                pool_give(c.key, std::move(c.attachment));
            } catch (...) {
            }
        }
        c.attachment.reset();
    }

    // Before new work on an idle connection: replace an attachment that is
    // known or found to be gone. Only when no transaction runs on it.
    static void revalidate(TUniConnection& conn)
    {
        auto& c = of(conn);
        // Replacing the attachment under a running transaction would lose that transaction, so
        // nothing is done then.
        if (!c.attachment || !c.transactions.empty())
            return;
        bool gone = c.broken;
        // An open attachment idle as long as a pooled one may be is pinged
        // first, so that a server restart in the meantime costs a new
        // attachment and not the work.
        if (!gone && Clock::now() - c.last_used > uni_pool::idle_timeout()) {
            Status status(*c.library);
            // A failed ping marks the attachment as gone; its error is not rethrown.
            c.attachment->ping(status.get());
            gone = status.failed();
        }
        if (gone) {
            c.broken = true;
            release_attachment(conn);
            // Reopened without AfterConnect, since this can happen in the middle of a caller's
            // operation.
            open(conn, false);
        }
    }

    static TUniConnection& connected(TUniConnection* conn)
    {
        // An unattached connection is opened through Open, so AfterConnect runs, and the
        // attachment is then checked by revalidate.
        if (!conn)
            throw EDatabaseError("No connection assigned");
        if (!of(*conn).attachment)
            conn->Open();
        revalidate(*conn);
        return *conn;
    }

    // ---- transactions ----

    static void start(TUniTransaction& t, TUniConnection* fallback)
    {
        auto& ti = of(t);
        if (ti.transaction)
            throw EDatabaseError("The transaction is already active");
        TUniConnection* target = t.DefaultConnection ? t.DefaultConnection : fallback;
        auto& conn = connected(target);
        auto& c = of(conn);
        Status status(*c.library);
        XpbPtr tpb(c.library->util->getXpbBuilder(status.get(), IXpbBuilder::TPB, nullptr, 0));
        status.check();
        // Read committed with record versions reads the latest committed data, and no wait makes a
        // lock conflict fail at once with a lock code.
        tpb->insertTag(status.get(), isc_tpb_read_committed);
        tpb->insertTag(status.get(), isc_tpb_rec_version);
        tpb->insertTag(status.get(), isc_tpb_nowait);
        tpb->insertTag(status.get(), isc_tpb_write);
        status.check();
        auto* raw = c.attachment->startTransaction(
            status.get(), tpb->getBufferLength(status.get()), tpb->getBuffer(status.get()));
        c.check(status);
        ti.transaction = TransactionPtr(raw, TransactionDeleter { c.library });
        ti.connection = &conn;
        c.transactions.insert(&t);
        c.last_used = Clock::now();
    }

    static void finish(TUniTransaction& t, bool commit)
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
            ti.transaction->rollback(status.get());
            if (status.failed())
                ti.transaction.reset();
            else
                (void)ti.transaction.release();
        }
        // Runs after a successful commit or after any rollback, so the transaction is inactive and
        // off the connection before c.check rethrows a rollback error.
        c.transactions.erase(&t);
        ti.connection = nullptr;
        c.last_used = Clock::now();
        c.check(status);
    }

    static void drop_transaction(TUniTransaction& t) noexcept
    {
        auto& ti = of(t);
        if (ti.connection)
            of(*ti.connection).transactions.erase(&t);
        ti.transaction.reset();
        ti.connection = nullptr;
    }

    // Runs `work` in `chosen`, or in a transaction of its own when none is
    // chosen. A chosen transaction that is not active is started here and,
    // with automatic commit, committed after the work; a failure rolls back
    // what was started here.
    static void in_transaction(TUniConnection& conn, TUniTransaction* chosen, bool autocommit,
        const std::function<void(ITransaction*)>& work)
    {
        TUniTransaction own;
        TUniTransaction* t = chosen ? chosen : &own;
        // A transaction of its own lives on this stack frame and must end here, so automatic
        // commit is forced on for it.
        if (!chosen)
            autocommit = true;
        // Example: a query on connection A whose transaction is active on B fails here before any
        // work.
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
            // Rollback errors are swallowed so that the work's error is the one rethrown.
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
                // A failed commit stays active, so it is rolled back before the commit error goes
                // on.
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

    // ---- values in messages ----

    static ISC_QUAD write_blob(ConnectionImpl& c, ITransaction* tra, const std::string& data)
    {
        Status status(*c.library);
        ISC_QUAD id {};
        BlobPtr blob(c.attachment->createBlob(status.get(), tra, &id, 0, nullptr), BlobDeleter { c.library });
        c.check(status);
        // Example: 70000 bytes go as segments of 32768, 32768 and 4464; empty data writes no
        // segment and gives an empty BLOB.
        for (size_t done = 0; done < data.size();) {
            unsigned n = static_cast<unsigned>(std::min<size_t>(k_blob_segment, data.size() - done));
            blob->putSegment(status.get(), n, data.data() + done);
            c.check(status);
            done += n;
        }
        // A successful close ends the interface, so the pointer is released and not deleted; on
        // failure c.check throws first and the deleter runs.
        blob->close(status.get());
        c.check(status);
        (void)blob.release();
        return id;
    }

    static std::string read_blob(ConnectionImpl& c, ITransaction* tra, ISC_QUAD id)
    {
        Status status(*c.library);
        BlobPtr blob(c.attachment->openBlob(status.get(), tra, &id, 0, nullptr), BlobDeleter { c.library });
        c.check(status);
        std::string data;
        std::vector<char> segment(k_blob_segment);
        for (;;) {
            unsigned got = 0;
            // A segment longer than the buffer comes back over several calls, each appended as it
            // arrives; the loop ends only at RESULT_NO_DATA, which is tested before the status
            // check.
            int result
                = blob->getSegment(status.get(), static_cast<unsigned>(segment.size()), segment.data(), &got);
            if (result == Firebird::IStatus::RESULT_NO_DATA)
                break;
            c.check(status);
            data.append(segment.data(), got);
        }
        blob->close(status.get());
        c.check(status);
        (void)blob.release();
        return data;
    }

    struct Message {
        // Both stay empty when the statement takes no input, and callers then pass null metadata
        // and a null buffer.
        MetadataPtr metadata;
        std::vector<unsigned char> buffer;
    };

    // A value for a '?' of a statement, and what its errors call it.
    struct Input {
        const Value* value;
        std::string what;
    };

    // The message for a statement's input: each value converted to the type
    // that Firebird describes for its parameter, so that a Boolean reaches a
    // SMALLINT flag as 1 and text a CHAR key. Types the conversions do not know
    // keep the value's own type, and Firebird converts.
    static Message input_message(
        ConnectionImpl& c, ITransaction* tra, IMessageMetadata* described, const std::vector<Input>& inputs)
    {
        Message m;
        // No input metadata means a statement without parameters.
        if (!described)
            return m;
        Status status(*c.library);
        unsigned count = described->getCount(status.get());
        c.check(status);
        // Example: a statement with two '?' given three values fails with "The statement has 2
        // parameters, 3 were given".
        if (count != inputs.size())
            throw EDatabaseError("The statement has " + std::to_string(count) + " parameters, "
                + std::to_string(inputs.size()) + " were given");
        if (count == 0)
            return m;
        MetadataBuilderPtr builder(described->getBuilder(status.get()));
        c.check(status);
        std::vector<Value> values(count);
        std::vector<unsigned> slots(count);
        for (unsigned i = 0; i < count; ++i) {
            const Value& given = *inputs[i].value;
            SqlType target;
            target.type = described->getType(status.get(), i);
            target.sub_type = described->getSubType(status.get(), i);
            target.length = described->getLength(status.get(), i);
            target.scale = described->getScale(status.get(), i);
            target.char_set = described->getCharSet(status.get(), i);
            c.check(status);
            // A null value keeps the described slot and type; only its null flag is written below.
            slots[i] = target.type;
            if (given.is_null())
                continue;
            const auto set = [&](unsigned type, unsigned length, int sub_type = 0, int scale = 0) {
                slots[i] = type;
                builder->setType(status.get(), i, type);
                builder->setSubType(status.get(), i, sub_type);
                builder->setLength(status.get(), i, length);
                builder->setScale(status.get(), i, scale);
                c.check(status);
            };
            const auto set_text = [&](const std::string& text, unsigned char_set) {
                set(SQL_VARYING, std::max<unsigned>(1, static_cast<unsigned>(text.size())));
                builder->setCharSet(status.get(), i, char_set);
                c.check(status);
            };
            // When the described type has a known conversion, the converted value is sent in that
            // type; only text and float slots are reshaped here.
            if (converts_to(target)) {
                values[i] = convert_for(given, target, inputs[i].what);
                switch (target.type) {
                case SQL_TEXT:
                case SQL_VARYING:
                    // OCTETS and NONE keep their own character set so the bytes pass unchanged;
                    // any other text goes as UTF-8, which the attachment declared.
                    set_text(values[i].text(),
                        target.char_set == k_octets || target.char_set == k_none ? target.char_set : k_utf8);
                    break;
                case SQL_FLOAT:
                // A FLOAT or D_FLOAT slot is sent as DOUBLE, and Firebird converts it to the
                // parameter's type.
                case SQL_D_FLOAT:
                    set(SQL_DOUBLE, sizeof(double));
                    break;
                default:
                    break; // the described slot takes the value as it is
                }
                continue;
            }
            values[i] = given;
            switch (given.kind()) {
            case Value::Kind::Null:
                break;
            case Value::Kind::Text:
                // Text over 32765 bytes cannot go as VARCHAR and is sent as a text BLOB, written
                // in the same transaction.
                if (given.text().size() > k_max_varchar)
                    set(SQL_BLOB, sizeof(ISC_QUAD), 1);
                else
                    set_text(given.text(), k_utf8);
                break;
            // The integer keeps its scale: 12345 with scale -2 stands for 123.45.
            case Value::Kind::Integer:
                set(SQL_INT64, sizeof(ISC_INT64), 0, given.scale());
                break;
            case Value::Kind::Float:
                set(SQL_DOUBLE, sizeof(double));
                break;
            case Value::Kind::Boolean:
                set(SQL_BOOLEAN, 1);
                break;
            case Value::Kind::DateTime:
                set(SQL_TIMESTAMP, sizeof(ISC_TIMESTAMP));
                break;
            }
        }
        // Offsets come from the built metadata and not the described one, since the types set
        // above change slot sizes; the buffer starts zeroed.
        m.metadata.reset(builder->getMetadata(status.get()));
        c.check(status);
        unsigned length = m.metadata->getMessageLength(status.get());
        c.check(status);
        m.buffer.assign(length, 0);
        for (unsigned i = 0; i < count; ++i) {
            const Value& v = values[i];
            unsigned offset = m.metadata->getOffset(status.get(), i);
            unsigned null_offset = m.metadata->getNullOffset(status.get(), i);
            c.check(status);
            unsigned char* p = m.buffer.data() + offset;
            // The two-byte null flag is -1 for null and 0 for a present value.
            short null_flag = v.is_null() ? -1 : 0;
            std::memcpy(m.buffer.data() + null_offset, &null_flag, sizeof null_flag);
            if (v.is_null())
                continue;
            switch (slots[i]) {
            case SQL_VARYING: {
                // A VARCHAR slot is a two-byte length followed by the bytes: "abc" is 3, then a, b
                // and c.
                auto n = static_cast<ISC_USHORT>(v.text().size());
                std::memcpy(p, &n, sizeof n);
                std::memcpy(p + sizeof n, v.text().data(), n);
                break;
            }
            case SQL_BLOB: {
                // The BLOB is created in the statement's transaction, and only its id goes into
                // the message.
                ISC_QUAD id = write_blob(c, tra, v.text());
                std::memcpy(p, &id, sizeof id);
                break;
            }
            case SQL_SHORT:
                store(p, static_cast<ISC_SHORT>(v.integer()));
                break;
            case SQL_LONG:
                store(p, static_cast<ISC_LONG>(v.integer()));
                break;
            case SQL_INT64:
                store(p, static_cast<ISC_INT64>(v.integer()));
                break;
            case SQL_DOUBLE:
                store(p, v.as_float());
                break;
            case SQL_BOOLEAN:
                *p = v.as_boolean() ? FB_TRUE : FB_FALSE;
                break;
            case SQL_TIMESTAMP:
                store(p, to_timestamp(v.as_date_time()));
                break;
            case SQL_TYPE_DATE:
                store(p, to_timestamp(v.as_date_time()).timestamp_date);
                break;
            case SQL_TYPE_TIME:
                store(p, to_timestamp(v.as_date_time()).timestamp_time);
                break;
            default:
                // A slot type without a writer above fails with an error naming the input.
                throw EDatabaseError(
                    inputs[i].what + ": a value for " + type_name(SqlType { slots[i] }) + " cannot be sent");
            }
        }
        return m;
    }

    static std::vector<Column> describe(ConnectionImpl& c, IMessageMetadata* meta)
    {
        std::vector<Column> columns;
        // Null metadata, from a statement with no output, gives no columns.
        if (!meta)
            return columns;
        Status status(*c.library);
        unsigned count = meta->getCount(status.get());
        c.check(status);
        for (unsigned i = 0; i < count; ++i) {
            Column col;
            const char* alias = meta->getAlias(status.get(), i);
            const char* field = meta->getField(status.get(), i);
            const char* relation = meta->getRelation(status.get(), i);
            col.type = meta->getType(status.get(), i);
            col.sub_type = meta->getSubType(status.get(), i);
            col.length = meta->getLength(status.get(), i);
            col.scale = meta->getScale(status.get(), i);
            col.char_set = meta->getCharSet(status.get(), i);
            c.check(status);
            col.field = field ? field : "";
            col.relation = relation ? relation : "";
            // The alias names the column when it is present, else the field; field and relation
            // stay as reported, and post uses them to build its SQL.
            col.name = alias && *alias ? alias : col.field;
            columns.push_back(std::move(col));
        }
        return columns;
    }

    static std::vector<Value> read_row(ConnectionImpl& c, ITransaction* tra, IMessageMetadata* meta,
        const std::vector<unsigned char>& buffer, const std::vector<Column>& columns)
    {
        Status status(*c.library);
        std::vector<Value> row(columns.size());
        for (unsigned i = 0; i < columns.size(); ++i) {
            unsigned offset = meta->getOffset(status.get(), i);
            unsigned null_offset = meta->getNullOffset(status.get(), i);
            c.check(status);
            short null_flag = 0;
            std::memcpy(&null_flag, buffer.data() + null_offset, sizeof null_flag);
            // A nonzero null flag leaves the value null, as it was constructed.
            if (null_flag)
                continue;
            const unsigned char* p = buffer.data() + offset;
            const Column& col = columns[i];
            Value& v = row[i];
            switch (col.type) {
            case SQL_TEXT: {
                // CHAR has a fixed length: col.length bytes are taken, then trailing blanks are
                // cut, so "AB  " reads as "AB" and all blanks as empty, while OCTETS keeps every
                // byte.
                std::string s(reinterpret_cast<const char*>(p), col.length);
                // CHAR columns come padded with blanks.
                if (col.char_set != k_octets)
                    s.erase(s.find_last_not_of(' ') + 1);
                v.set_text(std::move(s));
                break;
            }
            case SQL_VARYING: {
                const auto n = load<ISC_USHORT>(p);
                v.set_text(std::string(reinterpret_cast<const char*>(p + sizeof n), n));
                break;
            }
            case SQL_SHORT:
                // Scaled integers keep their scale, so NUMERIC(9,2) holding 12345 reads as 123.45.
                v.set_integer(load<ISC_SHORT>(p), col.scale);
                break;
            case SQL_LONG:
                v.set_integer(load<ISC_LONG>(p), col.scale);
                break;
            case SQL_INT64:
                v.set_integer(load<ISC_INT64>(p), col.scale);
                break;
            case SQL_FLOAT:
                v.set_float(load<float>(p));
                break;
            case SQL_DOUBLE:
            case SQL_D_FLOAT:
                v.set_float(load<double>(p));
                break;
            case SQL_BOOLEAN:
                v.set_boolean(*p != FB_FALSE);
                break;
            case SQL_TIMESTAMP: {
                const auto ts = load<ISC_TIMESTAMP>(p);
                v.set_date_time(from_timestamp(ts.timestamp_date, ts.timestamp_time));
                break;
            }
            case SQL_TYPE_DATE:
                v.set_date_time(from_timestamp(load<ISC_DATE>(p), 0));
                break;
            case SQL_TYPE_TIME:
                v.set_date_time(static_cast<double>(load<ISC_TIME>(p)) / 864000000.0);
                break;
            case SQL_BLOB:
                // BLOB contents are read in full in the fetching transaction, and the row holds
                // them as text.
                v.set_text(read_blob(c, tra, load<ISC_QUAD>(p)));
                break;
            default:
                throw EDatabaseError("Field '" + col.name + "' has a type that cannot be read ("
                    + std::to_string(col.type) + ")");
            }
        }
        return row;
    }

    // ---- statements ----

    static void prepare(TUniQuery& q, ITransaction* tra)
    {
        auto& qi = of(q);
        auto& c = of(*q.Connection);
        // A statement of the same text, connection and generation is kept as it is.
        if (prepared(q))
            return;
        qi.release_statement();
        Status status(*c.library);
        auto* raw = c.attachment->prepare(
            status.get(), tra, 0, qi.sql.text.c_str(), k_dialect, IStatement::PREPARE_PREFETCH_METADATA);
        c.check(status);
        qi.statement = StatementPtr(raw, StatementDeleter { c.library });
        qi.input.reset(qi.statement->getInputMetadata(status.get()));
        c.check(status);
        qi.output.reset(qi.statement->getOutputMetadata(status.get()));
        c.check(status);
        // Statements with a cursor, such as SELECT, are fetched row by row; the others run with
        // execute, which may still return one output row.
        qi.has_cursor = (qi.statement->getFlags(status.get()) & IStatement::FLAG_HAS_CURSOR) != 0;
        c.check(status);
        // Bound connection and generation are what prepared compares; the query joins c.queries so
        // that dropping the attachment releases its statement.
        qi.bound = q.Connection;
        qi.generation = c.generation;
        c.queries.insert(&q);

        qi.columns = describe(c, qi.output.get());
        // Fields stay the same objects across a new prepare, so that
        // references the caller holds stay valid.
        qi.fields.resize(std::min(qi.fields.size(), qi.columns.size()));
        // Example: 5 fields and 3 new columns keep the first 3 field objects; 3 fields and 5
        // columns add 2.
        for (size_t i = qi.fields.size(); i < qi.columns.size(); ++i)
            qi.fields.push_back(std::make_unique<TField>(q, i));
    }

    static TUniTransaction* reading_transaction(TUniQuery& q)
    {
        // The query's Transaction comes first, else the connection's DefaultTransaction; both may
        // be null.
        return q.Transaction ? q.Transaction : q.Connection->DefaultTransaction;
    }

    static bool prepared(TUniQuery& q)
    {
        auto& qi = of(q);
        // Parsing first means that changed SQL text releases the old statement, so this then
        // reports false.
        qi.parse(q.SQL);
        return qi.statement && qi.bound == q.Connection && qi.generation == of(*q.Connection).generation;
    }

    static void prepare_query(TUniQuery& q)
    {
        auto& conn = connected(q.Connection);
        if (prepared(q))
            return;
        TUniTransaction* t = reading_transaction(q);
        // An active transaction on this connection is used as it is; a transaction of another
        // connection, or none, leads to a short transaction of its own.
        if (t && t->Active() && of(*t).connection == &conn) {
            prepare(q, of(*t).transaction.get());
            return;
        }
        // Preparing starts nothing the caller would have to end.
        in_transaction(conn, nullptr, true, [&](ITransaction* tra) { prepare(q, tra); });
    }

    static void execute(TUniQuery& q)
    {
        auto& qi = of(q);
        // Closing first clears the old rows, so a failure below leaves the query closed and not
        // showing stale rows.
        close_query(q);
        prepare_query(q);
        auto& conn = *q.Connection;
        auto& c = of(conn);
        std::vector<Input> values;
        // Values are gathered per '?' position, so a name used twice is sent twice; params.at
        // finds every name, since parse built params from these same positions.
        for (const auto& name : qi.sql.positions)
            values.push_back({ &of(qi.params.at(name)), "Parameter '" + name + "'" });

        std::vector<std::vector<Value>> rows;
        // Stays -1 when the statement opens a cursor, since only execute reports affected records.
        int affected = -1;
        in_transaction(
            conn, reading_transaction(q), autocommit_of(q.SpecificOptions), [&](ITransaction* tra) {
                Status status(*c.library);
                Message in = input_message(c, tra, qi.input.get(), values);
                unsigned out_length = 0;
                if (qi.output) {
                    out_length = qi.output->getMessageLength(status.get());
                    c.check(status);
                }
                std::vector<unsigned char> out(out_length);
                if (qi.has_cursor) {
                    ResultSetPtr cursor(
                        qi.statement->openCursor(status.get(), tra, in.metadata.get(),
                            in.buffer.empty() ? nullptr : in.buffer.data(), qi.output.get(), 0),
                        ResultSetDeleter { c.library });
                    c.check(status);
                    // All rows are fetched into memory, BLOB contents included, before the
                    // transaction can end.
                    for (;;) {
                        int result = cursor->fetchNext(status.get(), out.data());
                        if (result == Firebird::IStatus::RESULT_NO_DATA)
                            break;
                        c.check(status);
                        rows.push_back(read_row(c, tra, qi.output.get(), out, qi.columns));
                    }
                    cursor->close(status.get());
                    c.check(status);
                    (void)cursor.release();
                } else {
                    qi.statement->execute(status.get(), tra, in.metadata.get(),
                        in.buffer.empty() ? nullptr : in.buffer.data(),
                        qi.columns.empty() ? nullptr : qi.output.get(),
                        qi.columns.empty() ? nullptr : out.data());
                    c.check(status);
                    // A statement without a cursor that has output columns yields its single
                    // output row.
                    if (!qi.columns.empty())
                        rows.push_back(read_row(c, tra, qi.output.get(), out, qi.columns));
                    affected = static_cast<int>(qi.statement->getAffectedRecords(status.get()));
                    c.check(status);
                }
            });
        // The new rows and state are taken only after in_transaction returned, so a failed run
        // leaves nothing half set.
        qi.rows = std::move(rows);
        qi.position = 0;
        qi.rows_affected = affected;
        qi.active = true;
        qi.state = QueryState::Browse;
        // Recording the use keeps revalidate from pinging an attachment that has just done work.
        c.last_used = Clock::now();
    }

    static void close_query(TUniQuery& q) noexcept
    {
        auto& qi = of(q);
        // Rows and pending edits are dropped, but the statement and fields are kept for the next
        // Open.
        qi.active = false;
        qi.rows.clear();
        qi.position = 0;
        qi.state = QueryState::Browse;
        qi.edit_row.clear();
        qi.assigned.clear();
    }

    // Releases the statement too, when its connection goes away.
    static void unbind_query(TUniQuery& q) noexcept
    {
        // The statement goes too, which also takes the query out of its connection's set.
        close_query(q);
        of(q).release_statement();
    }

    // A statement of its own with positional values, for Post.
    static int execute_direct(
        TUniConnection& conn, ITransaction* tra, const std::string& sql, const std::vector<Input>& values)
    {
        auto& c = of(conn);
        Status status(*c.library);
        // Prepared afresh on each call and freed by its deleter on return; nothing is cached and
        // no output is read.
        StatementPtr statement(c.attachment->prepare(status.get(), tra, 0, sql.c_str(), k_dialect,
                                   IStatement::PREPARE_PREFETCH_METADATA),
            StatementDeleter { c.library });
        c.check(status);
        MetadataPtr input(statement->getInputMetadata(status.get()));
        c.check(status);
        Message in = input_message(c, tra, input.get(), values);
        statement->execute(status.get(), tra, in.metadata.get(),
            in.buffer.empty() ? nullptr : in.buffer.data(), nullptr, nullptr);
        c.check(status);
        auto affected = static_cast<int>(statement->getAffectedRecords(status.get()));
        c.check(status);
        return affected;
    }

    static void post(TUniQuery& q)
    {
        auto& qi = of(q);
        // Nothing is pending in browse mode, so Post then does nothing.
        if (qi.state == QueryState::Browse)
            return;
        auto& conn = connected(q.Connection);

        std::string table = q.UpdatingTable;
        std::string table_sql;
        // UpdatingTable is quoted as an identifier; without it the first column that reports a
        // relation names the table, quoted exactly as reported.
        if (!table.empty()) {
            table_sql = quote_identifier(table);
        } else {
            for (const auto& col : qi.columns)
                if (!col.relation.empty()) {
                    table_sql = quote_exact(col.relation);
                    break;
                }
            if (table_sql.empty())
                throw EDatabaseError("No table to update: the query names no updating table");
        }

        std::vector<size_t> changed;
        for (size_t i = 0; i < qi.columns.size(); ++i) {
            // Only assigned columns are written, and an assigned column with no source field fails
            // the whole post.
            if (!qi.assigned[i])
                continue;
            if (qi.columns[i].field.empty())
                throw EDatabaseError(
                    "Field '" + qi.columns[i].name + "' is no column of a table and cannot be posted");
            changed.push_back(i);
        }

        std::string sql;
        std::vector<Input> values;
        const auto column = [&](size_t index) {
            const auto& col = qi.columns[index];
            return "Column '" + (col.field.empty() ? col.name : col.field) + "'";
        };
        if (qi.state == QueryState::Edit) {
            // An edit that assigned nothing needs no UPDATE and only returns to browse mode.
            if (changed.empty()) {
                finish_post(qi);
                return;
            }
            auto keys = split_names(q.KeyFields);
            if (keys.empty())
                throw EDatabaseError("No key fields to update " + table_sql + " by");
            sql = "UPDATE " + table_sql + " SET ";
            for (size_t n = 0; n < changed.size(); ++n) {
                sql += (n ? ", " : "") + quote_exact(qi.columns[changed[n]].field) + " = ?";
                values.push_back({ &qi.edit_row[changed[n]], column(changed[n]) });
            }
            sql += " WHERE ";
            // Example: KeyFields "ID" and a changed NAME give an UPDATE of the form SET "NAME" = ?
            // WHERE "ID" IS NOT DISTINCT FROM ?, so a null key still matches its row.
            for (size_t n = 0; n < keys.size(); ++n) {
                size_t index = field_index(q, keys[n]);
                const auto& field = qi.columns[index].field;
                sql += (n ? " AND " : "") + (field.empty() ? quote_identifier(keys[n]) : quote_exact(field))
                    + " IS NOT DISTINCT FROM ?";
                // Key values come from the row as fetched and not from the edited copy, so an
                // edited key still finds its old row.
                values.push_back({ &qi.rows[qi.position][index], column(index) });
            }
        } else if (changed.empty()) {
            // An Append with no field assigned inserts a row of defaults.
            sql = "INSERT INTO " + table_sql + " DEFAULT VALUES";
        } else {
            sql = "INSERT INTO " + table_sql + " (";
            std::string marks;
            for (size_t n = 0; n < changed.size(); ++n) {
                sql += (n ? ", " : "") + quote_exact(qi.columns[changed[n]].field);
                marks += n ? ", ?" : "?";
                values.push_back({ &qi.edit_row[changed[n]], column(changed[n]) });
            }
            sql += ") VALUES (" + marks + ")";
        }

        // UpdateTransaction comes first for writing; without it the reading transaction, or one of
        // its own, is used.
        TUniTransaction* t = q.UpdateTransaction ? q.UpdateTransaction : reading_transaction(q);
        const bool editing = qi.state == QueryState::Edit;
        in_transaction(conn, t, autocommit_of(q.SpecificOptions), [&](ITransaction* tra) {
            int affected = execute_direct(conn, tra, sql, values);
            // A row changed or deleted by someone else since it was read must
            // not pass for a successful update.
            if (editing && affected != 1)
                throw EDatabaseError("Update failed. Found " + std::to_string(affected) + " records");
            qi.rows_affected = affected;
        });
        // Reached only after success; on an error the query stays in edit or insert mode with its
        // changes, ready for another Post or a Cancel.
        finish_post(qi);
        of(conn).last_used = Clock::now();
    }

    static void finish_post(QueryImpl& qi)
    {
        if (qi.state == QueryState::Edit) {
            // The cached row takes the values as sent; nothing is read back from the server.
            qi.rows[qi.position] = qi.edit_row;
        } else {
            qi.rows.push_back(qi.edit_row);
            // The inserted row is appended to the cached rows and becomes the current one.
            qi.position = qi.rows.size() - 1;
        }
        qi.state = QueryState::Browse;
        qi.edit_row.clear();
        qi.assigned.clear();
    }

    static size_t field_index(TUniQuery& q, const std::string& name)
    {
        auto& qi = of(q);
        std::string wanted = name;
        // One pair of surrounding double quotes is stripped, then names are compared without
        // regard to case, and the first match wins.
        if (wanted.size() >= 2 && wanted.front() == '"' && wanted.back() == '"')
            wanted = wanted.substr(1, wanted.size() - 2);
        for (size_t i = 0; i < qi.columns.size(); ++i)
            if (equals_no_case(qi.columns[i].name, wanted))
                return i;
        throw EDatabaseError("Field '" + name + "' not found");
    }

    static void require_active(TUniQuery& q)
    {
        if (!of(q).active)
            throw EDatabaseError("Cannot perform this operation on a closed dataset");
    }
};

void QueryImpl::release_statement() noexcept
{
    // Interfaces are released before the connection forgets the query; self is the owning
    // TUniQuery, the key under which prepare registered it.
    input.reset();
    output.reset();
    statement.reset();
    if (bound)
        Access::of(*bound).queries.erase(self);
    bound = nullptr;
}

} // namespace uni_detail

// ---------------------------------------------------------------- errors

EDatabaseError::EDatabaseError(const std::string& message, std::vector<intptr_t> codes, bool connection)
    : std::runtime_error(message)
    , m_codes(std::move(codes))
    , m_connection(connection)
{
}

intptr_t EDatabaseError::ErrorCode() const
{
    // The first code, or 0 when the error carries none.
    return m_codes.empty() ? 0 : m_codes.front();
}

bool EDatabaseError::IsConnectionError() const
{
    return m_connection || std::any_of(m_codes.begin(), m_codes.end(), is_connection_code);
}

bool EDatabaseError::IsTransient() const
{
    return IsConnectionError() || std::any_of(m_codes.begin(), m_codes.end(), is_lock_code);
}

bool EDatabaseError::IsKeyViolation() const
{
    // A key violation that comes with a lock or connection code counts as transient and not as a
    // key violation.
    return !IsTransient() && std::any_of(m_codes.begin(), m_codes.end(), [](intptr_t code) {
        return code == isc_unique_key_violation || code == isc_no_dup;
    });
}

// ---------------------------------------------------------------- options

bool TSpecificOptions::NoCase::operator()(const std::string& a, const std::string& b) const
{
    // Names compare in upper case, so "autocommit" and "AutoCommit" are the same option.
    return to_upper(a) < to_upper(b);
}

std::string& TSpecificOptions::operator[](const std::string& name)
{
    // Inserts an empty value for a new name, after which Has reports that name.
    return m_values[name];
}

std::string TSpecificOptions::Value(const std::string& name) const
{
    auto it = m_values.find(name);
    // A missing option reads as empty text.
    return it == m_values.end() ? std::string() : it->second;
}

bool TSpecificOptions::Has(const std::string& name) const
{
    return m_values.count(name) != 0;
}

// ---------------------------------------------------------------- connection

TUniConnection::TUniConnection()
    : m_impl(std::make_unique<ConnectionImpl>())
{
}

TUniConnection::~TUniConnection() noexcept
{
    // Closing in the destructor releases statements, drops transactions and hands the attachment
    // to the pool or detaches it.
    Close();
}

void TUniConnection::Open()
{
    Access::open(*this);
}

void TUniConnection::Close() noexcept
{
    Access::close(*this);
}

bool TUniConnection::Connected() const
{
    return m_impl->attachment != nullptr;
}

// ---------------------------------------------------------------- transaction

TUniTransaction::TUniTransaction()
    : m_impl(std::make_unique<TransactionImpl>())
{
}

TUniTransaction::~TUniTransaction() noexcept
{
    // Destroys without commit or rollback; the transaction's interface goes to its deleter.
    Access::drop_transaction(*this);
}

void TUniTransaction::StartTransaction()
{
    // Starting by hand needs a DefaultConnection, since there is no fallback connection here.
    if (!DefaultConnection)
        throw EDatabaseError("The transaction has no connection");
    Access::start(*this, DefaultConnection);
}

void TUniTransaction::Commit()
{
    Access::finish(*this, true);
}

void TUniTransaction::Rollback()
{
    Access::finish(*this, false);
}

bool TUniTransaction::Active() const
{
    return m_impl->transaction != nullptr;
}

// ---------------------------------------------------------------- field, param

TField::TField(TUniQuery& query, size_t index)
    : m_query(&query)
    , m_index(index)
{
}

std::string TField::FieldName() const
{
    return Access::of(*m_query).columns[m_index].name;
}

bool TField::IsNull() const
{
    return Access::of(*m_query).value(m_index).is_null();
}

namespace {

// A reading of the field whose failure names the field and both types.
template <class Read>
auto read_field(const TField& field, QueryImpl& qi, size_t index, const char* wanted, Read read)
{
    try {
        // Conversion errors are rethrown naming the field, its column and the type wanted.
        return read(qi.value(index));
    } catch (const EDatabaseError& e) {
        throw read_error(field.FieldName(), qi.columns[index], wanted, e.what());
    }
}

} // namespace

std::string TField::AsString() const
{
    // Unlike the other readers, errors of as_string are not wrapped with the field's name.
    return Access::of(*m_query).value(m_index).as_string();
}

int TField::AsInteger() const
{
    int64_t v = AsLargeInt();
    // Example: 3000000000 is above INT32_MAX and fails instead of wrapping.
    if (v < INT32_MIN || v > INT32_MAX)
        throw EDatabaseError(
            "Value of field '" + FieldName() + "' does not fit an integer: " + std::to_string(v));
    return static_cast<int>(v);
}

int64_t TField::AsLargeInt() const
{
    return read_field(*this, Access::of(*m_query), m_index, "an integer",
        [](const uni_detail::Value& v) { return v.as_large_int(); });
}

bool TField::AsBoolean() const
{
    return read_field(*this, Access::of(*m_query), m_index, "a Boolean",
        [](const uni_detail::Value& v) { return v.as_boolean(); });
}

TDateTime TField::AsDateTime() const
{
    return read_field(*this, Access::of(*m_query), m_index, "a date and time",
        [](const uni_detail::Value& v) { return v.as_date_time(); });
}

void TField::SetAsString(const std::string& value)
{
    uni_detail::Value v;
    v.set_text(value);
    // assign throws in browse mode, so the setters need Edit or Append first.
    Access::of(*m_query).assign(m_index, std::move(v));
}

void TField::SetAsInteger(int value)
{
    SetAsLargeInt(value);
}

void TField::SetAsLargeInt(int64_t value)
{
    uni_detail::Value v;
    v.set_integer(value);
    Access::of(*m_query).assign(m_index, std::move(v));
}

void TField::SetAsBoolean(bool value)
{
    uni_detail::Value v;
    v.set_boolean(value);
    Access::of(*m_query).assign(m_index, std::move(v));
}

void TField::SetAsDateTime(TDateTime value)
{
    uni_detail::Value v;
    v.set_date_time(value);
    Access::of(*m_query).assign(m_index, std::move(v));
}

void TField::Clear()
{
    // Clearing assigns a null, which Post sends as NULL.
    Access::of(*m_query).assign(m_index, uni_detail::Value());
}

TUniParam::TUniParam()
    : m_value(std::make_unique<uni_detail::Value>())
{
}
TUniParam::~TUniParam() noexcept = default;
TUniParam::TUniParam(TUniParam&&) noexcept = default;
TUniParam& TUniParam::operator=(TUniParam&&) noexcept = default;

void TUniParam::SetAsString(const std::string& value)
{
    m_value->set_text(value);
}

void TUniParam::SetAsInteger(int value)
{
    m_value->set_integer(value);
}

void TUniParam::SetAsLargeInt(int64_t value)
{
    m_value->set_integer(value);
}

void TUniParam::SetAsBoolean(bool value)
{
    m_value->set_boolean(value);
}

void TUniParam::SetAsDateTime(TDateTime value)
{
    m_value->set_date_time(value);
}

void TUniParam::Clear()
{
    m_value->set_null();
}

// ---------------------------------------------------------------- query

TUniQuery::TUniQuery()
    : m_impl(std::make_unique<QueryImpl>())
{
    // release_statement uses self to erase this query from its connection's set.
    m_impl->self = this;
}

TUniQuery::~TUniQuery() noexcept
{
    // Unbinding takes the query out of its connection, so the connection keeps no pointer to it.
    Access::unbind_query(*this);
}

void TUniQuery::Prepare()
{
    Access::prepare_query(*this);
}

void TUniQuery::Open()
{
    // Open and ExecSQL take the same path; whether the statement has a cursor decides between rows
    // and an affected count.
    Access::execute(*this);
}

void TUniQuery::Close() noexcept
{
    Access::close_query(*this);
}

void TUniQuery::ExecSQL()
{
    Access::execute(*this);
}

int TUniQuery::RowsAffected() const
{
    // -1 after a statement that opened a cursor.
    return m_impl->rows_affected;
}

bool TUniQuery::Active() const
{
    return m_impl->active;
}

TDataSetState TUniQuery::State() const
{
    if (!m_impl->active)
        return TDataSetState::dsInactive;
    switch (m_impl->state) {
    case QueryState::Edit:
        return TDataSetState::dsEdit;
    case QueryState::Insert:
        return TDataSetState::dsInsert;
    default:
        return TDataSetState::dsBrowse;
    }
}

bool TUniQuery::IsEmpty() const
{
    // An Append on an empty result makes the data set count as not empty.
    return m_impl->rows.empty() && m_impl->state != QueryState::Insert;
}

bool TUniQuery::Eof() const
{
    return m_impl->position >= m_impl->rows.size();
}

void TUniQuery::Next()
{
    Access::require_active(*this);
    // Pending edits are posted first; if Post throws, the position stays where it is.
    if (m_impl->state != QueryState::Browse)
        Post();
    // The position stops one past the last row, where Eof is true.
    if (m_impl->position < m_impl->rows.size())
        ++m_impl->position;
}

int TUniQuery::FieldCount() const
{
    return static_cast<int>(m_impl->columns.size());
}

TField& TUniQuery::Fields(int index)
{
    if (index < 0 || static_cast<size_t>(index) >= m_impl->fields.size())
        throw EDatabaseError("Field index " + std::to_string(index) + " out of range");
    return *m_impl->fields[static_cast<size_t>(index)];
}

TField& TUniQuery::FieldByName(const std::string& name)
{
    // After prepare, fields follows columns, so a column index found by name is also a valid field
    // index.
    return *m_impl->fields[Access::field_index(*this, name)];
}

TUniParam& TUniQuery::ParamByName(const std::string& name)
{
    // Parsing here lets parameters be set before the first Prepare or Open; names are looked up in
    // upper case.
    m_impl->parse(SQL);
    auto it = m_impl->params.find(uni_detail::upper_ascii(name));
    if (it == m_impl->params.end())
        throw EDatabaseError("Parameter '" + name + "' not found");
    return it->second;
}

void TUniQuery::Edit()
{
    Access::require_active(*this);
    auto& qi = *m_impl;
    // Edit while already editing or inserting changes nothing.
    if (qi.state != QueryState::Browse)
        return;
    if (qi.position >= qi.rows.size())
        throw EDatabaseError("Cannot edit: the data set has no current record");
    // A copy of the current row is edited, and the fetched row keeps the old values for the key
    // condition of the UPDATE.
    qi.edit_row = qi.rows[qi.position];
    qi.assigned.assign(qi.columns.size(), false);
    qi.state = QueryState::Edit;
}

void TUniQuery::Append()
{
    Access::require_active(*this);
    auto& qi = *m_impl;
    // A pending edit or insert is posted before the new row starts; every column of the new row
    // starts null and unassigned.
    if (qi.state != QueryState::Browse)
        Post();
    qi.edit_row.assign(qi.columns.size(), uni_detail::Value());
    qi.assigned.assign(qi.columns.size(), false);
    qi.state = QueryState::Insert;
}

void TUniQuery::Post()
{
    Access::post(*this);
}

void TUniQuery::Cancel()
{
    // Discards pending changes in memory only; no statement runs, and the query need not be
    // active.
    auto& qi = *m_impl;
    qi.state = QueryState::Browse;
    qi.edit_row.clear();
    qi.assigned.clear();
}
