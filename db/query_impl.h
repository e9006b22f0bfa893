// Private state of a query: its parameters, statement and fetched rows.
#pragma once

#include "db/fb_client.h"
#include "db/field_value.h"
#include "db/messages.h"
#include "db/sql_text.h"
#include "db/uni.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace uni_detail {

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
