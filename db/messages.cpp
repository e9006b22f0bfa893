// Values to and from Firebird's message buffers, and BLOBs.
#include "db/messages.h"

#include <algorithm>
#include <cstring>

using Firebird::IMessageMetadata;
using Firebird::ITransaction;

namespace uni_detail {

namespace {

// Character set numbers that text slots are compared with and declared as: set_converted keeps
// k_octets and k_none as described and declares every other target's text as k_utf8.
constexpr unsigned k_utf8 = 4;
constexpr unsigned k_none = 0;
constexpr unsigned k_octets = 1;
// Longest text that set_own sends as SQL_VARYING; longer text goes in a BLOB slot instead.
constexpr unsigned k_max_varchar = 32765;
// Size of each segment write_blob writes, and of the buffer read_blob reads each segment into.
constexpr unsigned k_blob_segment = 32768;

// A value of the message buffer, which holds it unaligned.
template <class T> T load(const unsigned char* p)
{
    // The bytes are copied rather than cast, since an offset in the buffer need not be aligned for
    // T.
    T value {};
    std::memcpy(&value, p, sizeof value);
    return value;
}

// Counterpart of load: writes the bytes of value at p, with no alignment needed.
template <class T> void store(unsigned char* p, const T& value)
{
    std::memcpy(p, &value, sizeof value);
}

} // namespace

// Creates a BLOB in tra, writes data in pieces of at most k_blob_segment bytes and returns the id
// that a message slot carries. Example: 70000 bytes go as 32768, 32768 and 4464; empty data makes
// an empty BLOB.
ISC_QUAD Messages::write_blob(ConnectionImpl& c, ITransaction* tra, const std::string& data)
{
    Status status(*c.library);
    ISC_QUAD id {};
    // The deleter frees the blob if any check below throws before close is reached.
    BlobPtr blob(c.attachment->createBlob(status.get(), tra, &id, 0, nullptr), BlobDeleter { c.library });
    c.check(status);
    for (size_t done = 0; done < data.size();) {
        unsigned n = static_cast<unsigned>(std::min<size_t>(k_blob_segment, data.size() - done));
        blob->putSegment(status.get(), n, data.data() + done);
        c.check(status);
        done += n;
    }
    // Once close succeeds the pointer is let go rather than handed to the deleter.
    blob->close(status.get());
    c.check(status);
    (void)blob.release();
    return id;
}

// Opens the BLOB by id in tra and appends each segment until getSegment reports RESULT_NO_DATA;
// the deleter frees the blob if a check throws.
std::string Messages::read_blob(ConnectionImpl& c, ITransaction* tra, ISC_QUAD id)
{
    Status status(*c.library);
    BlobPtr blob(c.attachment->openBlob(status.get(), tra, &id, 0, nullptr), BlobDeleter { c.library });
    c.check(status);
    std::string data;
    std::vector<char> segment(k_blob_segment);
    for (;;) {
        unsigned got = 0;
        int result
            = blob->getSegment(status.get(), static_cast<unsigned>(segment.size()), segment.data(), &got);
        // The end of the BLOB is tested before check, since it is no error; any other result is
        // checked and its got bytes appended.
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

namespace {

// The number of the statement's parameters, which must be the number of values given.
unsigned parameter_count(ConnectionImpl& c, Status& status, IMessageMetadata* described, size_t given)
{
    unsigned count = described->getCount(status.get());
    c.check(status);
    // Example: 3 described and 2 given throws "The statement has 3 parameters, 2 were given".
    if (count != given)
        throw EDatabaseError("The statement has " + std::to_string(count) + " parameters, "
            + std::to_string(given) + " were given");
    return count;
}

// Reads type, sub-type, length, scale and character set of slot i; the five calls share one
// status, checked once at the end.
SqlType described_type(ConnectionImpl& c, Status& status, IMessageMetadata* described, unsigned i)
{
    SqlType target;
    target.type = described->getType(status.get(), i);
    target.sub_type = described->getSubType(status.get(), i);
    target.length = described->getLength(status.get(), i);
    target.scale = described->getScale(status.get(), i);
    target.char_set = described->getCharSet(status.get(), i);
    c.check(status);
    return target;
}

// The types of the slots of the message being built, as the builder is told
// them and as the buffer is then written.
class SlotTypes {
public:
    // Each of the count slots starts as type 0 until keep or set gives it one.
    SlotTypes(ConnectionImpl& c, Status& status, Firebird::IMetadataBuilder& builder, unsigned count)
        : m_c(c)
        , m_status(status)
        , m_builder(builder)
        , m_types(count)
    {
    }

    // The type that write_slot writes slot i as, once the metadata is built.
    unsigned operator[](unsigned i) const { return m_types[i]; }

    // The slot as Firebird describes it, until a value says otherwise.
    void keep(unsigned i, unsigned type) { m_types[i] = type; }

    // A value converted to the described type: text and floats travel in a
    // slot of their own, the others in the described slot.
    void set_converted(unsigned i, const SqlType& target, const Value& value)
    {
        // Example: a CHAR target in any character set other than k_octets or k_none gets a VARYING
        // slot declared k_utf8, exactly as long as the converted text.
        switch (target.type) {
        case SQL_TEXT:
        case SQL_VARYING:
            set_text(i, value.text(),
                target.char_set == k_octets || target.char_set == k_none ? target.char_set : k_utf8);
            break;
        // Float targets get a double slot, which write_value fills from as_float.
        case SQL_FLOAT:
        case SQL_D_FLOAT:
            set(i, SQL_DOUBLE, sizeof(double));
            break;
        default:
            break; // the described slot takes the value as it is
        }
    }

    // A value of a type the conversions do not know goes in a slot of its own type.
    void set_own(unsigned i, const Value& value)
    {
        // A null keeps the described slot; only its null flag is written.
        switch (value.kind()) {
        case Value::Kind::Null:
            break;
        case Value::Kind::Text:
            // Example: text of 40000 bytes gets a BLOB slot with sub-type 1, and write_value
            // writes the text to a new BLOB and stores its id.
            if (value.text().size() > k_max_varchar)
                set(i, SQL_BLOB, sizeof(ISC_QUAD), 1);
            else
                set_text(i, value.text(), k_utf8);
            break;
        // The value's scale goes with the INT64 slot, so a scaled integer keeps its decimal
        // places.
        case Value::Kind::Integer:
            set(i, SQL_INT64, sizeof(ISC_INT64), 0, value.scale());
            break;
        case Value::Kind::Float:
            set(i, SQL_DOUBLE, sizeof(double));
            break;
        case Value::Kind::Boolean:
            set(i, SQL_BOOLEAN, 1);
            break;
        case Value::Kind::DateTime:
            set(i, SQL_TIMESTAMP, sizeof(ISC_TIMESTAMP));
            break;
        }
    }

private:
    // Records the type for the writing pass and tells the builder type, sub-type, length and
    // scale; one check covers all four calls.
    void set(unsigned i, unsigned type, unsigned length, int sub_type = 0, int scale = 0)
    {
        m_types[i] = type;
        m_builder.setType(m_status.get(), i, type);
        m_builder.setSubType(m_status.get(), i, sub_type);
        m_builder.setLength(m_status.get(), i, length);
        m_builder.setScale(m_status.get(), i, scale);
        m_c.check(m_status);
    }

    // The slot is declared as long as the text but never with length 0, so empty text gets a
    // 1-byte slot.
    void set_text(unsigned i, const std::string& text, unsigned char_set)
    {
        set(i, SQL_VARYING, std::max<unsigned>(1, static_cast<unsigned>(text.size())));
        // The character set is set after set has checked the other calls, and is checked on its
        // own.
        m_builder.setCharSet(m_status.get(), i, char_set);
        m_c.check(m_status);
    }

    ConnectionImpl& m_c;
    // One status shared by every builder call of this object.
    Status& m_status;
    Firebird::IMetadataBuilder& m_builder;
    // The type of each slot, indexed by parameter number.
    std::vector<unsigned> m_types;
};

// Writes a non-null value at p in the layout of the slot type input_message chose for it.
void write_value(
    ConnectionImpl& c, ITransaction* tra, unsigned char* p, unsigned slot, const Value& v, const Input& input)
{
    switch (slot) {
    case SQL_VARYING: {
        // A VARYING slot is a 2-byte length followed by the bytes of the text.
        auto n = static_cast<ISC_USHORT>(v.text().size());
        std::memcpy(p, &n, sizeof n);
        std::memcpy(p + sizeof n, v.text().data(), n);
        break;
    }
    // Only the id of a new BLOB in tra goes in the slot; the text itself goes into the BLOB.
    case SQL_BLOB: {
        ISC_QUAD id = Messages::write_blob(c, tra, v.text());
        std::memcpy(p, &id, sizeof id);
        break;
    }
    // Integer slots take the value cast to the slot's width.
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
    // A Boolean slot is one byte.
    case SQL_BOOLEAN:
        *p = v.as_boolean() ? FB_TRUE : FB_FALSE;
        break;
    case SQL_TIMESTAMP:
        store(p, to_timestamp(v.as_date_time()));
        break;
    // DATE and TIME slots each take one half of the converted timestamp.
    case SQL_TYPE_DATE:
        store(p, to_timestamp(v.as_date_time()).timestamp_date);
        break;
    case SQL_TYPE_TIME:
        store(p, to_timestamp(v.as_date_time()).timestamp_time);
        break;
    // Any other slot type throws, naming the input by its what.
    default:
        throw EDatabaseError(input.what + ": a value for " + type_name(SqlType { slot }) + " cannot be sent");
    }
}

// Offsets come from the built metadata m, not from the described one, since slot types and lengths
// may differ from those described.
void write_slot(ConnectionImpl& c, ITransaction* tra, Status& status, Message& m, unsigned i, unsigned slot,
    const Value& v, const Input& input)
{
    unsigned offset = m.metadata->getOffset(status.get(), i);
    unsigned null_offset = m.metadata->getNullOffset(status.get(), i);
    c.check(status);
    // Firebird's null indicator: -1 for null, 0 for a value; the value bytes are written only when
    // not null.
    short null_flag = v.is_null() ? -1 : 0;
    std::memcpy(m.buffer.data() + null_offset, &null_flag, sizeof null_flag);
    if (!v.is_null())
        write_value(c, tra, m.buffer.data() + offset, slot, v, input);
}

} // namespace

// Works in two passes: the first sets each slot's type on the builder, the second writes the bytes
// at offsets that exist only once every type is set.
Message Messages::input_message(
    ConnectionImpl& c, ITransaction* tra, IMessageMetadata* described, const std::vector<Input>& inputs)
{
    Message m;
    // Without described input the Message is empty, and callers then pass a null buffer.
    if (!described)
        return m;
    Status status(*c.library);
    const unsigned count = parameter_count(c, status, described, inputs.size());
    if (count == 0)
        return m;
    MetadataBuilderPtr builder(described->getBuilder(status.get()));
    c.check(status);
    // Holds converted copies so that they live until the second pass writes them.
    std::vector<Value> values(count);
    // What each slot sends: text for a BLOB goes as given, not copied.
    std::vector<const Value*> sent(count);
    SlotTypes slots(c, status, *builder, count);
    for (unsigned i = 0; i < count; ++i) {
        const Value& given = *inputs[i].value;
        const SqlType target = described_type(c, status, described, i);
        // Each slot starts with the described type; a null or text for a BLOB leaves it so.
        slots.keep(i, target.type);
        // sent[i] points at the untouched values[i] unless a branch below points it elsewhere.
        sent[i] = &values[i];
        if (given.is_null())
            continue;
        // Text for a BLOB parameter keeps the described BLOB slot, which write_value fills by
        // writing a new BLOB.
        if (target.type == SQL_BLOB && given.kind() == Value::Kind::Text) {
            sent[i] = &given;
        } else if (converts_to(target)) {
            values[i] = convert_for(given, target, inputs[i].what);
            slots.set_converted(i, target, values[i]);
        } else {
            values[i] = given;
            slots.set_own(i, given);
        }
    }
    // The layout is taken only after every slot type is final, since lengths decide the offsets.
    m.metadata.reset(builder->getMetadata(status.get()));
    c.check(status);
    unsigned length = m.metadata->getMessageLength(status.get());
    c.check(status);
    // Zero-filled, so bytes of a null slot stay zero.
    m.buffer.assign(length, 0);
    for (unsigned i = 0; i < count; ++i)
        write_slot(c, tra, status, m, i, slots[i], *sent[i], inputs[i]);
    return m;
}

// One Column per output slot; an empty or null alias falls back to the field name, so an unaliased
// expression gets an empty name.
std::vector<Column> Messages::describe(ConnectionImpl& c, IMessageMetadata* meta)
{
    std::vector<Column> columns;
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
        // One check covers the eight reads above; null name pointers become empty strings below.
        c.check(status);
        col.field = field ? field : "";
        col.relation = relation ? relation : "";
        col.name = alias && *alias ? alias : col.field;
        columns.push_back(std::move(col));
    }
    return columns;
}

// Decodes one fetched row using meta's offsets and the types in columns; a column whose null flag
// is set stays a default Value.
std::vector<Value> Messages::read_row(ConnectionImpl& c, ITransaction* tra, IMessageMetadata* meta,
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
        if (null_flag)
            continue;
        const unsigned char* p = buffer.data() + offset;
        const Column& col = columns[i];
        Value& v = row[i];
        switch (col.type) {
        case SQL_TEXT: {
            // A CHAR value always fills col.length bytes.
            std::string s(reinterpret_cast<const char*>(p), col.length);
            // CHAR columns come padded with blanks.
            if (col.char_set != k_octets)
                s.erase(s.find_last_not_of(' ') + 1);
            v.set_text(std::move(s));
            break;
        }
        case SQL_VARYING: {
            // A 2-byte length precedes the bytes.
            const auto n = load<ISC_USHORT>(p);
            v.set_text(std::string(reinterpret_cast<const char*>(p + sizeof n), n));
            break;
        }
        case SQL_SHORT:
            // The column's scale goes with each integer.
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
            // Any byte other than FB_FALSE reads as true.
            v.set_boolean(*p != FB_FALSE);
            break;
        case SQL_TIMESTAMP: {
            const auto ts = load<ISC_TIMESTAMP>(p);
            v.set_date_time(from_timestamp(ts.timestamp_date, ts.timestamp_time));
            break;
        }
        case SQL_TYPE_DATE:
            // A DATE alone gets time 0.
            v.set_date_time(from_timestamp(load<ISC_DATE>(p), 0));
            break;
        case SQL_TYPE_TIME:
            // A TIME has no date, so it is converted here directly rather than through
            // from_timestamp.
            v.set_date_time(static_cast<double>(load<ISC_TIME>(p)) / 864000000.0);
            break;
        case SQL_BLOB:
            // The slot holds only the id; the content is read in tra, one more round trip per BLOB
            // column per row.
            v.set_text(read_blob(c, tra, load<ISC_QUAD>(p)));
            break;
        default:
            // Any other type throws, naming the column and its type number.
            throw EDatabaseError(
                "Field '" + col.name + "' has a type that cannot be read (" + std::to_string(col.type) + ")");
        }
    }
    return row;
}

} // namespace uni_detail
