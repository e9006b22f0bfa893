// Metadata and buffers: values to and from Firebird's message buffers and blobs.
#pragma once

#include "db/connection_impl.h"
#include "db/fb_client.h"
#include "db/field_value.h"
#include "db/value_conversion.h"

#include <string>
#include <vector>

namespace uni_detail {

struct Column : SqlType {
    std::string name; // alias, as the query names it
    std::string field; // column of the table, empty for expressions
    std::string relation; // table, empty for expressions
};

// A statement's input message: its layout and its bytes.
struct Message {
    MetadataPtr metadata;
    std::vector<unsigned char> buffer;
};

// A value for a '?' of a statement, and what its errors call it.
struct Input {
    const Value* value;
    std::string what;
};

struct Messages {
    static ISC_QUAD write_blob(ConnectionImpl& c, Firebird::ITransaction* tra, const std::string& data);
    static std::string read_blob(ConnectionImpl& c, Firebird::ITransaction* tra, ISC_QUAD id);
    // The message for a statement's input: each value converted to the type
    // that Firebird describes for its parameter, so that a Boolean reaches a
    // SMALLINT flag as 1 and text a CHAR key. Types the conversions do not know
    // keep the value's own type, and Firebird converts.
    static Message input_message(ConnectionImpl& c, Firebird::ITransaction* tra,
        Firebird::IMessageMetadata* described, const std::vector<Input>& inputs);
    static std::vector<Column> describe(ConnectionImpl& c, Firebird::IMessageMetadata* meta);
    static std::vector<Value> read_row(ConnectionImpl& c, Firebird::ITransaction* tra,
        Firebird::IMessageMetadata* meta, const std::vector<unsigned char>& buffer,
        const std::vector<Column>& columns);
};

} // namespace uni_detail
