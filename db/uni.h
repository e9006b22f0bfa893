// Data access to the CRM's Firebird database: connection, transaction and
// query objects with named parameters and updatable result rows.
//
// What the layer does on its own (its manual):
//
// Threads. One object is used by one thread at a time; callers lock.
// Different connections may be used from different threads at once.
//
// Connecting. The client library (libfbclient) is loaded at the first Open,
// from "ClientLibrary" or the system's. An empty Server opens the file with
// the embedded engine, never over the network. Text is UTF-8 on every
// connection, whatever "UseUnicode" says.
//
// Statements. Named parameters are written :NAME, matched without regard to
// case, and never found inside quoted text, quoted names or comments. Open
// runs the query and fetches all its rows; the reading transaction is then
// free again. Post sends one UPDATE (of the assigned columns, by KeyFields)
// or one INSERT (of the assigned columns) to UpdatingTable.
//
// Names. UpdatingTable and KeyFields are caller's text but never SQL: each
// name becomes one quoted identifier (upper-cased unless written in double
// quotes), so no name can change what a statement does. Columns taken from
// the query's own description are quoted exactly as the database holds them.
//
// Values. A value set through TField or TUniParam goes in as the type that
// the prepared statement describes for its column or parameter, whatever
// setter gave it:
//   BOOLEAN                      a Boolean; a number, true when not 0; the
//                                text "True", "False", "1" or "0"
//   SMALLINT, INTEGER, BIGINT,   a Boolean as 1 or 0; an integer; a number,
//   NUMERIC, DECIMAL             rounded to the column's scale; decimal text
//                                ("12.5", "-3", "1e3")
//   FLOAT, DOUBLE PRECISION      a number, an integer, a Boolean as 1 or 0,
//                                decimal text
//   TIMESTAMP, DATE, TIME        a date-time (a number counts days), or
//                                the text "YYYY-MM-DD HH:MM:SS[.mmm]", a
//                                date or a time alone
//   CHAR, VARCHAR, BLOB TEXT     text; integers and Booleans as decimal text
//                                ("1", "0"); date-times as the text above
// Text longer than its CHAR or VARCHAR (counted in characters, or in bytes
// for NONE and OCTETS) is refused, never cut. A value that cannot go in
// raises EDatabaseError that names the column ("Column 'MSGSENT'") or the
// parameter ("Parameter 'WAMID'") and both types, before anything is sent;
// the row being edited or appended stays as it was. Other types (arrays, the
// types of later Firebird versions) get the value as it was set, and the
// server converts it.
//
// Reading works the other way: AsString gives any column's text (Booleans
// "True"/"False", date-times as above), AsBoolean of a number is true when
// it is not 0, AsInteger of text reads a whole number; null reads as empty
// text, 0 or false. A value that cannot be read raises EDatabaseError that
// names the field and its type.
//
// Automatic commit. A statement or post without any transaction runs in a
// transaction of its own, committed at once. A named transaction that is not
// active is started for the statement and committed after it, unless the
// query's "AutoCommit" is "False", which leaves it to the caller. An active
// transaction is always left to the caller. Transactions are read committed
// and do not wait for locks: a conflict is reported at once
// (EDatabaseError::IsTransient).
//
// Pooling. With Pooling on, Close hands a healthy attachment to the pool and
// Open takes one that still answers; pooled attachments idle for the idle
// timeout (5 s) are detached. An attachment that saw a connection error is
// never reused. An open connection whose attachment saw a connection error,
// or that was idle for the idle timeout and no longer answers, gets a new
// attachment at its next use when no transaction runs on it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

// Days since 1899-12-30, local wall-clock time (Firebird TIMESTAMP has no zone).
using TDateTime = double;

// Message = Firebird's formatted status vector text.
class EDatabaseError : public std::runtime_error {
public:
    // `connection`: the error ended or prevented the attachment whatever its codes.
    explicit EDatabaseError(
        const std::string& message, std::vector<intptr_t> codes = {}, bool connection = false);

    // First gds code (isc_...), 0 when none.
    intptr_t ErrorCode() const;
    // Every gds code of the status vector, in order.
    const std::vector<intptr_t>& ErrorCodes() const { return m_codes; }
    // Lost connection, shutdown, network error, cannot connect/attach.
    bool IsConnectionError() const;
    // Connection errors, lock conflicts, deadlocks, update conflicts, lock
    // timeouts: worth trying again later.
    bool IsTransient() const;
    // A primary or unique key that is already taken, and nothing passing.
    bool IsKeyViolation() const;

private:
    std::vector<intptr_t> m_codes;
    bool m_connection = false;
};

// Provider options; names are matched without regard to case.
class TSpecificOptions {
public:
    std::string& operator[](const std::string& name);
    // Empty when unset.
    std::string Value(const std::string& name) const;
    bool Has(const std::string& name) const;

private:
    struct NoCase {
        bool operator()(const std::string& a, const std::string& b) const;
    };
    std::map<std::string, std::string, NoCase> m_values;
};

class TUniTransaction;
class TUniQuery;

enum class TDataSetState { dsInactive, dsBrowse, dsEdit, dsInsert };

namespace uni_detail {
struct ConnectionImpl;
struct TransactionImpl;
struct QueryImpl;
class Value;
struct Access;
} // namespace uni_detail

class TUniConnection {
public:
    TUniConnection();
    ~TUniConnection() noexcept;
    TUniConnection(const TUniConnection&) = delete;
    TUniConnection& operator=(const TUniConnection&) = delete;

    std::string ProviderName = "Interbase";
    // Empty: the embedded engine opens the file on this machine; else a host,
    // "host/port" or "host:port".
    std::string Server;
    std::string Database;
    std::string Username;
    std::string Password;
    bool LoginPrompt = false;
    // Closing hands the attachment to a pool and opening takes one from it.
    bool Pooling = false;
    // "ClientLibrary": path of libfbclient; "UseUnicode": accepted, text is
    // always UTF-8; "ConnectTimeout": seconds, for server connections.
    TSpecificOptions SpecificOptions;
    // Used by queries that name no transaction of their own.
    TUniTransaction* DefaultTransaction = nullptr;
    // Called after every successful Open.
    std::function<void()> AfterConnect;

    void Open();
    // Rolls back the transactions still active on it and closes its queries.
    void Close() noexcept;
    bool Connected() const;

private:
    friend struct uni_detail::Access;
    std::unique_ptr<uni_detail::ConnectionImpl> m_impl;
};

class TUniTransaction {
public:
    TUniTransaction();
    // Rolls back when still active.
    ~TUniTransaction() noexcept;
    TUniTransaction(const TUniTransaction&) = delete;
    TUniTransaction& operator=(const TUniTransaction&) = delete;

    TUniConnection* DefaultConnection = nullptr;

    // Opens the connection when it is closed.
    void StartTransaction();
    void Commit();
    void Rollback();
    bool Active() const;

private:
    friend struct uni_detail::Access;
    std::unique_ptr<uni_detail::TransactionImpl> m_impl;
};

// A column of the current row.
class TField {
public:
    TField(TUniQuery& query, size_t index);

    std::string FieldName() const;
    // Null reads as empty text, 0 or false.
    bool IsNull() const;
    std::string AsString() const;
    int AsInteger() const;
    int64_t AsLargeInt() const;
    bool AsBoolean() const;
    TDateTime AsDateTime() const;

    // Assignments while the query is in edit or append state.
    void SetAsString(const std::string& value);
    void SetAsInteger(int value);
    void SetAsLargeInt(int64_t value);
    void SetAsBoolean(bool value);
    void SetAsDateTime(TDateTime value);
    void Clear();

private:
    friend struct uni_detail::Access;
    TUniQuery* m_query;
    size_t m_index;
};

class TUniParam {
public:
    TUniParam();
    ~TUniParam() noexcept;
    TUniParam(TUniParam&&) noexcept;
    TUniParam& operator=(TUniParam&&) noexcept;

    void SetAsString(const std::string& value);
    void SetAsInteger(int value);
    void SetAsLargeInt(int64_t value);
    void SetAsBoolean(bool value);
    void SetAsDateTime(TDateTime value);
    void Clear();

private:
    friend struct uni_detail::Access;
    std::unique_ptr<uni_detail::Value> m_value;
};

class TUniQuery {
public:
    TUniQuery();
    ~TUniQuery() noexcept;
    TUniQuery(const TUniQuery&) = delete;
    TUniQuery& operator=(const TUniQuery&) = delete;

    TUniConnection* Connection = nullptr;
    // Used for reading; none: the connection's default transaction, else
    // automatic commit.
    TUniTransaction* Transaction = nullptr;
    // Used for Post; none: the reading transaction, else automatic commit.
    TUniTransaction* UpdateTransaction = nullptr;
    // Named parameters written :NAME.
    std::string SQL;
    std::string UpdatingTable;
    // Names separated by ';' or ','.
    std::string KeyFields;
    // "AutoCommit" = "False" turns automatic commit off.
    TSpecificOptions SpecificOptions;

    // Both open the connection when it is closed.
    void Prepare();
    void Open();
    void Close() noexcept;
    void ExecSQL();
    // Rows changed by the last ExecSQL or Post.
    int RowsAffected() const;

    bool Active() const;
    // Edit or insert: a row change waits for Post.
    TDataSetState State() const;
    bool IsEmpty() const;
    bool Eof() const;
    void Next();
    int FieldCount() const;
    TField& Fields(int index);
    // Case-insensitive; throws EDatabaseError naming the field when missing.
    TField& FieldByName(const std::string& name);
    // Case-insensitive; throws EDatabaseError naming the parameter when the
    // text has no such parameter.
    TUniParam& ParamByName(const std::string& name);

    void Edit();
    void Append();
    void Post();
    void Cancel();

private:
    friend struct uni_detail::Access;
    std::unique_ptr<uni_detail::QueryImpl> m_impl;
};
