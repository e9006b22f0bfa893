// A statement with named parameters and updatable result rows.
#pragma once

#include "db/specific_options.h"
#include "db/uni_field.h"
#include "db/uni_param.h"

#include <memory>
#include <string>

class TUniConnection;
class TUniTransaction;

enum class TDataSetState { dsInactive, dsBrowse, dsEdit, dsInsert };

namespace uni_detail {
struct QueryImpl;
struct Access;
} // namespace uni_detail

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
    // Active with no rows and without running the query: the columns come
    // from its statement, for Append and Post, and the reading costs no
    // server round trip.
    void open_for_append();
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
