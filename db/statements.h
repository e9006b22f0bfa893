// Statements of a query: prepare, execute, fetch, and the UPDATE or INSERT of Post.
#pragma once

#include "db/messages.h"
#include "db/uni_access.h"

#include <memory>
#include <string>
#include <vector>

namespace uni_detail {

struct Statements {
    static void prepare(TUniQuery& q, Firebird::ITransaction* tra);
    // The attachment's statement for `sql`, prepared in `tra` when it has none.
    static std::shared_ptr<PreparedStatement> prepared_statement(
        ConnectionImpl& c, Firebird::ITransaction* tra, const std::string& sql);
    // Takes the statement from the attachment's cache, without a transaction.
    static bool prepared_from_cache(TUniQuery& q);
    static void bind(TUniQuery& q);
    static TUniTransaction* reading_transaction(TUniQuery& q);
    static bool prepared(TUniQuery& q);
    static void prepare_query(TUniQuery& q);
    static void execute(TUniQuery& q);
    // Prepares and makes the query active with no rows, without running it.
    static void activate_empty(TUniQuery& q);
    static void close_query(TUniQuery& q) noexcept;
    // Releases the statement too, when its connection goes away.
    static void unbind_query(TUniQuery& q) noexcept;
    // A statement of its own with positional values, for Post.
    static int execute_direct(TUniConnection& conn, Firebird::ITransaction* tra, const std::string& sql,
        const std::vector<Input>& values);
    static void post(TUniQuery& q);
    static void finish_post(QueryImpl& qi);
    static size_t field_index(TUniQuery& q, const std::string& name);
    static void require_active(TUniQuery& q);
};

} // namespace uni_detail
