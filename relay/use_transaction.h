// The set-up every query of the relay shares: it runs in a transaction that
// its caller starts and ends, a payload's writes or an index's scan.
#pragma once

#include "db/uni.h"

// Reads and posts of `query` on `connection` go through `transaction`, and
// nothing is committed on the query's own account (AutoCommit off).
inline void use_transaction(TUniQuery& query, TUniConnection& connection, TUniTransaction& transaction)
{
    query.Connection = &connection;
    query.Transaction = &transaction;
    query.UpdateTransaction = &transaction;
    query.SpecificOptions["AutoCommit"] = "False";
}
