// Private state of the connection, transaction and query objects.
#pragma once

#include "db/attachment_pool.h"
#include "db/fb_client.h"
#include "db/field_value.h"
#include "db/sql_text.h"
#include "db/uni.h"
#include "db/value_conversion.h"

#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace uni_detail {

using Clock = std::chrono::steady_clock;

struct ConnectionImpl {
    ClientLibrary* library = nullptr;
    AttachmentPtr attachment;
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

struct TransactionImpl {
    // The connection the transaction runs on while it is active.
    TUniConnection* connection = nullptr;
    TransactionPtr transaction;
};

struct Column : SqlType {
    std::string name; // alias, as the query names it
    std::string field; // column of the table, empty for expressions
    std::string relation; // table, empty for expressions
};

enum class QueryState { Browse, Edit, Insert };

struct QueryImpl {
    // The text that the parameters and the statement were made from.
    std::string parsed_from;
    bool parsed = false;
    ParsedSql sql;
    std::map<std::string, TUniParam> params;

    TUniQuery* self = nullptr;
    // Connection the statement belongs to; the query is in its list exactly then.
    TUniConnection* bound = nullptr;
    uint64_t generation = 0;
    StatementPtr statement;
    MetadataPtr input;
    MetadataPtr output;
    bool has_cursor = false;

    std::vector<Column> columns;
    std::vector<std::unique_ptr<TField>> fields;
    std::vector<std::vector<Value>> rows;
    size_t position = 0;
    bool active = false;
    int rows_affected = -1;

    QueryState state = QueryState::Browse;
    std::vector<Value> edit_row;
    std::vector<bool> assigned;

    void parse(const std::string& text);
    void release_statement() noexcept;
    const Value& value(size_t index) const;
    void assign(size_t index, Value v);
};

} // namespace uni_detail
