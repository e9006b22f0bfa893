// The JSON writer and reader of the ACME messages. Each record describes its
// members once (describe_members: wire name and field, in declaration order)
// and both directions walk that description.
//
// Writer: no whitespace; every member written; TAB, LF, CR, '"' and '\' are
// the only escapes; an empty text is written as the program-wide empty-text
// form, null until the first signed request switches it to "" for good.
// Reader: member names matched without regard to case, the first declared
// match winning; unknown members of any depth skipped; a text member takes
// strings, null (""), true ("1"), false ("0") and numbers as written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

// Text held in the system's ANSI code page: what the reader stores passes
// through that code page, and a character it lacks is not kept.
struct AnsiString : std::string {
    using std::string::string;
    AnsiString() = default;
    AnsiString(std::string s)
        : std::string(std::move(s))
    {
    }
};
// Text held as UTF-8 by the original; the reader treats it as AnsiString.
struct UTF8String : std::string {
    using std::string::string;
    UTF8String() = default;
    UTF8String(std::string s)
        : std::string(std::move(s))
    {
    }
};
// Plain std::string members are Unicode text and are stored as read.

// A failure of the reader: text that is not well-formed JSON, or a value of
// another kind where a record, an array, a number or a Boolean belongs.
class EJSONError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

namespace acme_json {

template <class Record, class Field> struct Member {
    const char* name;
    Field Record::*field;
};

template <class Record, class Field>
constexpr Member<Record, Field> member(const char* name, Field Record::*field)
{
    return { name, field };
}

template <class T>
concept Record = requires
{
    describe_members(static_cast<const T*>(nullptr));
};

// The empty-text form of the writer; thread-safe.
bool EmptyTextIsString();
void SetEmptyTextToString();

struct NamedValue;

// One parsed JSON value; numbers keep the text they were written with.
struct Value {
    enum class Kind { Null, True, False, Number, String, Array, Object } kind = Kind::Null;
    std::string text; // string content or number text
    std::vector<Value> elements;
    std::vector<NamedValue> members;
};

// A member of an object, in the order written.
struct NamedValue {
    std::string first;
    Value second;
};

// Parses a whole document; EJSONError when it is not well-formed.
Value Parse(std::string_view text);
// True when the first character after blanks is "{"; false for any other;
// EJSONError for blanks only.
bool StartsWithObject(std::string_view text);

void WriteText(std::string& out, std::string_view text);
void WriteInteger(std::string& out, std::int32_t value);
void ReadText(const Value& value, std::string& out, bool through_code_page);
std::int32_t ReadInteger(const Value& value);
bool ReadBoolean(const Value& value);
bool NameMatches(std::string_view declared, std::string_view name);
[[noreturn]] void WrongKind(const char* expected);

template <class T> struct IsVector : std::false_type {
};
template <class T> struct IsVector<std::vector<T>> : std::true_type {
};

template <class T> void WriteValue(std::string& out, const T& value)
{
    if constexpr (Record<T>) {
        out += '{';
        bool first = true;
        std::apply(
            [&](const auto&... m) {
                ((out += first ? "\"" : ",\"", first = false, out += m.name,
                     out += "\":", WriteValue(out, value.*(m.field))),
                    ...);
            },
            describe_members(static_cast<const T*>(nullptr)));
        out += '}';
    } else if constexpr (IsVector<T>::value) {
        out += '[';
        for (std::size_t i = 0; i < value.size(); ++i) {
            if (i > 0)
                out += ',';
            WriteValue(out, value[i]);
        }
        out += ']';
    } else if constexpr (std::is_same_v<T, bool>) {
        out += value ? "true" : "false";
    } else if constexpr (std::is_same_v<T, std::int32_t>) {
        WriteInteger(out, value);
    } else {
        static_assert(std::is_base_of_v<std::string, T>, "member type without a JSON form");
        WriteText(out, value);
    }
}

template <class T> void ReadValue(const Value& value, T& out);

template <class T> void ReadRecord(const Value& value, T& out)
{
    if (value.kind != Value::Kind::Object)
        WrongKind("an object");
    const auto members = describe_members(static_cast<const T*>(nullptr));
    for (const NamedValue& entry : value.members) {
        const std::string& name = entry.first;
        const Value& item = entry.second;
        // The first declared member whose name matches takes the value.
        bool taken = false;
        std::apply(
            [&](const auto&... m) {
                ((!taken && NameMatches(m.name, name) ? (ReadValue(item, out.*(m.field)), taken = true)
                                                      : false),
                    ...);
            },
            members);
    }
}

template <class T> void ReadValue(const Value& value, T& out)
{
    if constexpr (Record<T>) {
        ReadRecord(value, out);
    } else if constexpr (IsVector<T>::value) {
        if (value.kind != Value::Kind::Array)
            WrongKind("an array");
        out.clear();
        out.reserve(value.elements.size());
        for (const Value& element : value.elements)
            ReadValue(element, out.emplace_back());
    } else if constexpr (std::is_same_v<T, bool>) {
        out = ReadBoolean(value);
    } else if constexpr (std::is_same_v<T, std::int32_t>) {
        out = ReadInteger(value);
    } else if constexpr (std::is_same_v<T, AnsiString> || std::is_same_v<T, UTF8String>) {
        ReadText(value, out, true);
    } else {
        static_assert(std::is_same_v<T, std::string>, "member type without a JSON form");
        ReadText(value, out, false);
    }
}

} // namespace acme_json

// The JSON text of a record or an array of them.
template <class T> std::string toJSON(const T& value)
{
    std::string out;
    acme_json::WriteValue(out, value);
    return out;
}

// Fills record from Str after clearing it. A text whose first character after
// blanks is not "{" leaves it cleared; EJSONError on the failures above.
template <acme_json::Record T> void fromJSON(const std::string& Str, T& record)
{
    record = T {};
    if (!acme_json::StartsWithObject(Str))
        return;
    acme_json::ReadRecord(acme_json::Parse(Str), record);
}
