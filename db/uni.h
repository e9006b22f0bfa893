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
// or one INSERT (of the assigned columns) to UpdatingTable. open_for_append
// makes a query active without running it, with no rows, for Append: only
// rows to insert need no read first.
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

#include "db/database_error.h"
#include "db/date_time.h"
#include "db/specific_options.h"
#include "db/uni_connection.h"
#include "db/uni_field.h"
#include "db/uni_param.h"
#include "db/uni_query.h"
#include "db/uni_transaction.h"
