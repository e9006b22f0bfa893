// Prepare, execute and fetch, and the UPDATE or INSERT that Post sends.
#include "db/statements.h"

#include "db/attachments.h"
#include "db/transactions.h"
#include "util/text.h"

#include <algorithm>

#include <ibase.h>

using Firebird::IStatement;
using Firebird::ITransaction;

namespace uni_detail {

namespace {

// The SQL dialect passed to every prepare.
constexpr unsigned k_dialect = 3;

// Autocommit is on unless AutoCommit equals "False" in any case; an unset option gives empty text
// and so autocommit.
bool autocommit_of(const TSpecificOptions& options)
{
    return !util::iequals(options.Value("AutoCommit"), "False");
}

} // namespace

// Does nothing while the statement still fits the connection; otherwise takes a cached or newly
// prepared statement and binds it.
void Statements::prepare(TUniQuery& q, ITransaction* tra)
{
    auto& qi = of(q);
    auto& c = of(*q.Connection);
    if (prepared(q))
        return;
    qi.release_statement();
    qi.statement = prepared_statement(c, tra, qi.sql.text);
    bind(q);
}

std::shared_ptr<PreparedStatement> Statements::prepared_statement(
    ConnectionImpl& c, ITransaction* tra, const std::string& sql)
{
    // Statements are cached per connection by SQL text, so a hit skips the prepare and its round
    // trip.
    if (auto cached = c.statements.find(sql))
        return cached;
    Status status(*c.library);
    auto* raw = c.attachment->prepare(
        status.get(), tra, 0, sql.c_str(), k_dialect, IStatement::PREPARE_PREFETCH_METADATA);
    c.check(status);
    auto p = std::make_shared<PreparedStatement>();
    p->statement = StatementPtr(raw, StatementDeleter { c.library });
    p->input.reset(p->statement->getInputMetadata(status.get()));
    c.check(status);
    p->output.reset(p->statement->getOutputMetadata(status.get()));
    c.check(status);
    // Decides later whether execute opens a cursor or runs the statement once.
    p->has_cursor = (p->statement->getFlags(status.get()) & IStatement::FLAG_HAS_CURSOR) != 0;
    c.check(status);
    // Known from the prepare, so no round trip.
    switch (p->statement->getType(status.get())) {
    case isc_info_sql_stmt_ddl:
    case isc_info_sql_stmt_start_trans:
    case isc_info_sql_stmt_commit:
    case isc_info_sql_stmt_rollback:
    case isc_info_sql_stmt_set_generator:
    case isc_info_sql_stmt_savepoint:
        // execute and execute_direct report 0 affected rows for these types instead of asking.
        p->counts_rows = false;
        break;
    default:
        break;
    }
    c.check(status);
    c.statements.add(sql, p);
    return p;
}

// Binds a cached statement without needing a transaction; false sends prepare_query on to a real
// prepare.
bool Statements::prepared_from_cache(TUniQuery& q)
{
    auto& qi = of(q);
    auto cached = of(*q.Connection).statements.find(qi.sql.text);
    if (!cached)
        return false;
    qi.release_statement();
    qi.statement = std::move(cached);
    bind(q);
    return true;
}

// The stored generation is what prepared compares to tell a statement made before the connection
// changed.
void Statements::bind(TUniQuery& q)
{
    auto& qi = of(q);
    auto& c = of(*q.Connection);
    qi.bound = q.Connection;
    qi.generation = c.generation;
    c.queries.insert(&q);

    qi.columns = Messages::describe(c, qi.statement->output.get());
    // Fields stay the same objects across a new prepare, so that
    // references the caller holds stay valid.
    qi.fields.resize(std::min(qi.fields.size(), qi.columns.size()));
    // Example: 5 fields and 3 columns keep the first 3; 3 fields and 5 columns add 2 new ones.
    for (size_t i = qi.fields.size(); i < qi.columns.size(); ++i)
        qi.fields.push_back(std::make_unique<TField>(q, i));
}

TUniTransaction* Statements::reading_transaction(TUniQuery& q)
{
    // The query's own transaction, else the connection's default, which may be null.
    return q.Transaction ? q.Transaction : q.Connection->DefaultTransaction;
}

// Parsing first releases the statement when the text changed, so a new text is never taken as
// prepared.
bool Statements::prepared(TUniQuery& q)
{
    auto& qi = of(q);
    qi.parse(q.SQL);
    return qi.statement && qi.bound == q.Connection && qi.generation == of(*q.Connection).generation;
}

void Statements::prepare_query(TUniQuery& q)
{
    auto& conn = Attachments::connected(q.Connection);
    if (prepared(q) || prepared_from_cache(q))
        return;
    TUniTransaction* t = reading_transaction(q);
    // A transaction already active on this same connection is used for the prepare.
    if (t && t->Active() && of(*t).connection == &conn) {
        prepare(q, of(*t).transaction.get());
        return;
    }
    // Preparing starts nothing the caller would have to end.
    Transactions::in_transaction(conn, nullptr, true, [&](ITransaction* tra) { prepare(q, tra); });
}

// Rows and the affected count gather in locals and reach the query only after success, so a
// failure leaves it closed with no rows.
void Statements::execute(TUniQuery& q)
{
    auto& qi = of(q);
    close_query(q);
    prepare_query(q);
    auto& conn = *q.Connection;
    auto& c = of(conn);
    std::vector<Input> values;
    // One Input per '?' in order; a repeated name sends the same parameter each time.
    for (const auto& name : qi.sql.positions)
        values.push_back({ &of(qi.params.at(name)), "Parameter '" + name + "'" });

    std::vector<std::vector<Value>> rows;
    int affected = -1;
    const auto run = [&](ITransaction* tra) {
        // Again when starting the transaction replaced the attachment.
        prepare(q, tra);
        const PreparedStatement& ps = *qi.statement;
        Status status(*c.library);
        Message in = Messages::input_message(c, tra, ps.input.get(), values);
        unsigned out_length = 0;
        if (ps.output) {
            out_length = ps.output->getMessageLength(status.get());
            c.check(status);
        }
        // One output buffer serves every fetch; read_row copies each row out before the next
        // fetchNext overwrites it.
        std::vector<unsigned char> out(out_length);
        if (ps.has_cursor) {
            ResultSetPtr cursor(ps.statement->openCursor(status.get(), tra, in.metadata.get(),
                                    in.buffer.empty() ? nullptr : in.buffer.data(), ps.output.get(), 0),
                ResultSetDeleter { c.library });
            c.check(status);
            for (;;) {
                int result = cursor->fetchNext(status.get(), out.data());
                if (result == Firebird::IStatus::RESULT_NO_DATA)
                    break;
                c.check(status);
                rows.push_back(Messages::read_row(c, tra, ps.output.get(), out, qi.columns));
            }
            cursor->close(status.get());
            c.check(status);
            (void)cursor.release();
        } else {
            // Without a cursor, output is requested only when the statement has columns, and that
            // single row is then read.
            ps.statement->execute(status.get(), tra, in.metadata.get(),
                in.buffer.empty() ? nullptr : in.buffer.data(),
                qi.columns.empty() ? nullptr : ps.output.get(), qi.columns.empty() ? nullptr : out.data());
            c.check(status);
            if (!qi.columns.empty())
                rows.push_back(Messages::read_row(c, tra, ps.output.get(), out, qi.columns));
            // The affected count is asked only of statement types that count rows.
            affected = ps.counts_rows ? static_cast<int>(ps.statement->getAffectedRecords(status.get())) : 0;
            c.check(status);
        }
    };
    try {
        Transactions::in_transaction(conn, reading_transaction(q), autocommit_of(q.SpecificOptions), run);
    } catch (...) {
        // Prepared anew next time, in case what it was prepared against has
        // changed: the tables are the CRM's.
        c.statements.drop(qi.sql.text);
        throw;
    }
    qi.rows = std::move(rows);
    qi.position = 0;
    qi.rows_affected = affected;
    qi.active = true;
    qi.state = QueryState::Browse;
    c.last_used = Clock::now();
}

void Statements::activate_empty(TUniQuery& q)
{
    // Becomes active with no rows, after preparing, so columns and fields exist.
    close_query(q);
    prepare_query(q);
    of(q).rows_affected = -1;
    of(q).active = true;
}

// Drops rows and edit state but keeps the statement and fields for the next execute.
void Statements::close_query(TUniQuery& q) noexcept
{
    auto& qi = of(q);
    qi.active = false;
    qi.rows.clear();
    qi.position = 0;
    qi.state = QueryState::Browse;
    qi.edit_row.clear();
    qi.assigned.clear();
}

void Statements::unbind_query(TUniQuery& q) noexcept
{
    close_query(q);
    of(q).release_statement();
}

// Prepares or takes from the cache, runs sql in tra with no output and returns the affected count;
// any failure drops the cached statement so it is prepared anew.
int Statements::execute_direct(
    TUniConnection& conn, ITransaction* tra, const std::string& sql, const std::vector<Input>& values)
{
    auto& c = of(conn);
    auto ps = prepared_statement(c, tra, sql);
    try {
        Status status(*c.library);
        Message in = Messages::input_message(c, tra, ps->input.get(), values);
        ps->statement->execute(status.get(), tra, in.metadata.get(),
            in.buffer.empty() ? nullptr : in.buffer.data(), nullptr, nullptr);
        c.check(status);
        auto affected
            = ps->counts_rows ? static_cast<int>(ps->statement->getAffectedRecords(status.get())) : 0;
        c.check(status);
        return affected;
    } catch (...) {
        c.statements.drop(sql);
        throw;
    }
}

namespace {

// The statement that Post sends, and the values for its '?'.
struct PostStatement {
    std::string sql;
    std::vector<Input> values;
};

// The updating table as the query names it, else the table of its first column that has one.
std::string posted_table(TUniQuery& q, const QueryImpl& qi)
{
    // A name the query gives is quoted as written by hand; a relation from the metadata is quoted
    // exactly.
    if (!q.UpdatingTable.empty())
        return quote_identifier(q.UpdatingTable);
    for (const auto& col : qi.columns)
        if (!col.relation.empty())
            return quote_exact(col.relation);
    throw EDatabaseError("No table to update: the query names no updating table");
}

// Indexes of assigned columns; an assigned expression column throws rather than being skipped.
std::vector<size_t> changed_columns(const QueryImpl& qi)
{
    std::vector<size_t> changed;
    for (size_t i = 0; i < qi.columns.size(); ++i) {
        if (!qi.assigned[i])
            continue;
        if (qi.columns[i].field.empty())
            throw EDatabaseError(
                "Field '" + qi.columns[i].name + "' is no column of a table and cannot be posted");
        changed.push_back(i);
    }
    return changed;
}

// What the errors of a posted value call it.
std::string column_what(const QueryImpl& qi, size_t index)
{
    const auto& col = qi.columns[index];
    return "Column '" + (col.field.empty() ? col.name : col.field) + "'";
}

// Example: NAME changed and KeyFields "ID" give UPDATE "T" SET "NAME" = ? WHERE "ID" IS NOT
// DISTINCT FROM ?, with the new NAME and the row's ID.
PostStatement update_statement(
    TUniQuery& q, QueryImpl& qi, const std::string& table_sql, const std::vector<size_t>& changed)
{
    auto keys = split_names(q.KeyFields);
    if (keys.empty())
        throw EDatabaseError("No key fields to update " + table_sql + " by");
    PostStatement post;
    post.sql = "UPDATE " + table_sql + " SET ";
    for (size_t n = 0; n < changed.size(); ++n) {
        post.sql += (n ? ", " : "") + quote_exact(qi.columns[changed[n]].field) + " = ?";
        post.values.push_back({ &qi.edit_row[changed[n]], column_what(qi, changed[n]) });
    }
    post.sql += " WHERE ";
    for (size_t n = 0; n < keys.size(); ++n) {
        size_t index = Statements::field_index(q, keys[n]);
        const auto& field = qi.columns[index].field;
        // A key that is no table column falls back to quoting the key name itself; IS NOT DISTINCT
        // FROM lets a null key match.
        post.sql += (n ? " AND " : "") + (field.empty() ? quote_identifier(keys[n]) : quote_exact(field))
            + " IS NOT DISTINCT FROM ?";
        // Key values come from the row as fetched, not from edit_row, so an edited key still finds
        // the old row.
        post.values.push_back({ &qi.rows[qi.position][index], column_what(qi, index) });
    }
    return post;
}

PostStatement insert_statement(
    QueryImpl& qi, const std::string& table_sql, const std::vector<size_t>& changed)
{
    PostStatement post;
    // With nothing assigned the table's defaults fill the row.
    if (changed.empty()) {
        post.sql = "INSERT INTO " + table_sql + " DEFAULT VALUES";
        return post;
    }
    post.sql = "INSERT INTO " + table_sql + " (";
    std::string marks;
    for (size_t n = 0; n < changed.size(); ++n) {
        post.sql += (n ? ", " : "") + quote_exact(qi.columns[changed[n]].field);
        marks += n ? ", ?" : "?";
        post.values.push_back({ &qi.edit_row[changed[n]], column_what(qi, changed[n]) });
    }
    post.sql += ") VALUES (" + marks + ")";
    return post;
}

} // namespace

void Statements::post(TUniQuery& q)
{
    auto& qi = of(q);
    // Browse has nothing to post.
    if (qi.state == QueryState::Browse)
        return;
    auto& conn = Attachments::connected(q.Connection);

    const std::string table_sql = posted_table(q, qi);
    const std::vector<size_t> changed = changed_columns(qi);
    const bool editing = qi.state == QueryState::Edit;
    // An edit with no assigned column needs no statement.
    if (editing && changed.empty()) {
        finish_post(qi);
        return;
    }
    const PostStatement post
        = editing ? update_statement(q, qi, table_sql, changed) : insert_statement(qi, table_sql, changed);

    // UpdateTransaction first, else the query's reading transaction.
    TUniTransaction* t = q.UpdateTransaction ? q.UpdateTransaction : reading_transaction(q);
    Transactions::in_transaction(conn, t, autocommit_of(q.SpecificOptions), [&](ITransaction* tra) {
        int affected = execute_direct(conn, tra, post.sql, post.values);
        // A row changed or deleted by someone else since it was read must
        // not pass for a successful update.
        if (editing && affected != 1)
            throw EDatabaseError("Update failed. Found " + std::to_string(affected) + " records");
        // Set only after the check passes.
        qi.rows_affected = affected;
    });
    // Reached only when the statement succeeded, so a failed post stays in edit or insert with its
    // edit row.
    finish_post(qi);
    of(conn).last_used = Clock::now();
}

void Statements::finish_post(QueryImpl& qi)
{
    // Edit replaces the current row; insert appends and moves to it.
    if (qi.state == QueryState::Edit) {
        qi.rows[qi.position] = std::move(qi.edit_row);
    } else {
        qi.rows.push_back(std::move(qi.edit_row));
        qi.position = qi.rows.size() - 1;
    }
    qi.state = QueryState::Browse;
    qi.edit_row.clear();
    qi.assigned.clear();
}

size_t Statements::field_index(TUniQuery& q, const std::string& name)
{
    auto& qi = of(q);
    std::string wanted = name;
    // One pair of surrounding quotes is stripped, and names compare without case, so "\"Name\""
    // and NAME find the same column; the first match wins.
    if (wanted.size() >= 2 && wanted.front() == '"' && wanted.back() == '"')
        wanted = wanted.substr(1, wanted.size() - 2);
    for (size_t i = 0; i < qi.columns.size(); ++i)
        if (util::iequals(qi.columns[i].name, wanted))
            return i;
    throw EDatabaseError("Field '" + name + "' not found");
}

void Statements::require_active(TUniQuery& q)
{
    if (!of(q).active)
        throw EDatabaseError("Cannot perform this operation on a closed dataset");
}

} // namespace uni_detail
