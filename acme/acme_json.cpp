// The JSON writer's leaf values and the reader's parse into values that keep
// each number's text, over Boost.JSON's event parser.
#include "acme/acme_json.h"

#include "platform/os/ansi_codepage.h"

#include <boost/json/basic_parser_impl.hpp>

#include <atomic>
#include <charconv>
#include <cmath>
#include <limits>

namespace acme_json {

namespace {

// Once a signed request has switched it, empty texts are written as "".
std::atomic<bool> g_empty_text_is_string { false };

// The four characters JSON treats as whitespace.
bool IsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Builds Values from the parser's events. Only the open containers are on the
// stack, so the addresses held there stay put while their children grow.
class Builder {
public:
    // The event parser requires these limits of its handler; the largest size_t leaves object,
    // array, key and string sizes unbounded.
    static constexpr std::size_t max_object_size = std::size_t(-1);
    static constexpr std::size_t max_array_size = std::size_t(-1);
    static constexpr std::size_t max_key_size = std::size_t(-1);
    static constexpr std::size_t max_string_size = std::size_t(-1);

    // The value placed when no container is open, i.e. the document's top-level value, which Parse
    // moves out.
    Value root;

    // Every callback returns true; a false return would stop the parser.
    bool on_document_begin(boost::json::error_code&) { return true; }
    bool on_document_end(boost::json::error_code&) { return true; }
    bool on_object_begin(boost::json::error_code&)
    {
        open(Value::Kind::Object);
        return true;
    }
    // The object is complete, so its address is no longer needed and later values go to its
    // parent.
    bool on_object_end(std::size_t, boost::json::error_code&)
    {
        m_open.pop_back();
        return true;
    }
    bool on_array_begin(boost::json::error_code&)
    {
        open(Value::Kind::Array);
        return true;
    }
    bool on_array_end(std::size_t, boost::json::error_code&)
    {
        m_open.pop_back();
        return true;
    }
    // A key may arrive in several pieces; they collect in m_key until on_key adds the last one,
    // and place() then moves the key into the new member.
    bool on_key_part(boost::json::string_view s, std::size_t, boost::json::error_code&)
    {
        m_key.append(s.data(), s.size());
        return true;
    }
    bool on_key(boost::json::string_view s, std::size_t, boost::json::error_code&)
    {
        m_key.append(s.data(), s.size());
        return true;
    }
    // String pieces collect in m_text the same way until on_string completes the value.
    bool on_string_part(boost::json::string_view s, std::size_t, boost::json::error_code&)
    {
        m_text.append(s.data(), s.size());
        return true;
    }
    bool on_string(boost::json::string_view s, std::size_t, boost::json::error_code&)
    {
        m_text.append(s.data(), s.size());
        leaf(Value::Kind::String);
        return true;
    }
    // Number pieces collect like strings. The final callbacks ignore the parsed binary value and
    // keep only the text, so 1.50 stays "1.50" and a long integer keeps all its digits.
    bool on_number_part(boost::json::string_view s, boost::json::error_code&)
    {
        m_text.append(s.data(), s.size());
        return true;
    }
    bool on_int64(std::int64_t, boost::json::string_view s, boost::json::error_code&) { return number(s); }
    bool on_uint64(std::uint64_t, boost::json::string_view s, boost::json::error_code&) { return number(s); }
    bool on_double(double, boost::json::string_view s, boost::json::error_code&) { return number(s); }
    bool on_bool(bool b, boost::json::error_code&)
    {
        leaf(b ? Value::Kind::True : Value::Kind::False);
        return true;
    }
    bool on_null(boost::json::error_code&)
    {
        leaf(Value::Kind::Null);
        return true;
    }
    // Comments are dropped; they produce no value.
    bool on_comment_part(boost::json::string_view, boost::json::error_code&) { return true; }
    bool on_comment(boost::json::string_view, boost::json::error_code&) { return true; }

private:
    // Where the next value goes: the root at top level, a new element in an array, or a new member
    // named by the collected key in an object. A parent's vector only grows when its open child
    // has closed, so the address of the open child on m_open stays valid.
    Value& place()
    {
        if (m_open.empty())
            return root;
        Value& parent = *m_open.back();
        if (parent.kind == Value::Kind::Array)
            return parent.elements.emplace_back();
        // The moved-from key is cleared so that the next key starts empty.
        parent.members.push_back(NamedValue { std::move(m_key), Value {} });
        m_key.clear();
        return parent.members.back().second;
    }
    void open(Value::Kind kind)
    {
        Value& value = place();
        value.kind = kind;
        m_open.push_back(&value);
    }
    void leaf(Value::Kind kind)
    {
        Value& value = place();
        value.kind = kind;
        // As with the key, the text is moved into the value and then cleared for the next leaf.
        value.text = std::move(m_text);
        m_text.clear();
    }
    bool number(boost::json::string_view s)
    {
        m_text.append(s.data(), s.size());
        leaf(Value::Kind::Number);
        return true;
    }

    // Pointers to the containers still open, innermost last.
    std::vector<Value*> m_open;
    std::string m_key;
    std::string m_text;
};

// A JSON number: optional minus, digits, optional fraction, optional
// exponent introduced by a lower-case e.
bool IsNumberText(std::string_view text)
{
    std::size_t i = 0;
    const auto digits = [&] {
        const std::size_t start = i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9')
            ++i;
        return i > start;
    };
    if (i < text.size() && text[i] == '-')
        ++i;
    if (!digits())
        return false;
    if (i < text.size() && text[i] == '.') {
        ++i;
        if (!digits())
            return false;
    }
    if (i < text.size() && text[i] == 'e') {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-'))
            ++i;
        if (!digits())
            return false;
    }
    return i == text.size();
}

// Goes through a double, so "3.0" gives 3 and "3e2" gives 300, while "2.5" and "2147483648" raise
// EJSONError.
std::int32_t IntegerOf(std::string_view text)
{
    if (!IsNumberText(text))
        throw EJSONError("JSON: \"" + std::string(text) + "\" is not an integer");
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value != std::floor(value)
        || value < std::numeric_limits<std::int32_t>::min()
        || value > std::numeric_limits<std::int32_t>::max())
        throw EJSONError("JSON: \"" + std::string(text) + "\" is not an integer");
    return static_cast<std::int32_t>(value);
}

} // namespace

// Acquire pairs with the release in SetEmptyTextToString, so a thread that sees true also sees
// what was written before the switch. Nothing sets the flag back to false.
bool EmptyTextIsString()
{
    return g_empty_text_is_string.load(std::memory_order_acquire);
}

void SetEmptyTextToString()
{
    g_empty_text_is_string.store(true, std::memory_order_release);
}

// more is false, so the text must hold a complete value or the parse fails. allow_invalid_utf8
// lets strings carry bytes that are not valid UTF-8 instead of failing, and max_depth allows
// nesting up to 10000 levels.
Value Parse(std::string_view text)
{
    boost::json::parse_options options;
    options.max_depth = 10000;
    options.allow_invalid_utf8 = true;
    boost::json::basic_parser<Builder> parser(options);
    boost::json::error_code error;
    parser.write_some(false, text.data(), text.size(), error);
    if (error)
        throw EJSONError("JSON: " + error.message());
    return std::move(parser.handler().root);
}

// Decided by the first character that is not blank; an empty or all-blank text has no value and
// throws.
bool StartsWithObject(std::string_view text)
{
    for (const char c : text) {
        if (!IsBlank(c))
            return c == '{';
    }
    throw EJSONError("JSON: no value");
}

// Only tab, LF, CR, quote and backslash are escaped; every other byte is copied unchanged, so a"b
// is written as "a\"b". An empty text becomes "" or null depending on the switch.
void WriteText(std::string& out, std::string_view text)
{
    if (text.empty()) {
        out += EmptyTextIsString() ? "\"\"" : "null";
        return;
    }
    out += '"';
    for (const char c : text) {
        switch (c) {
        case '\t':
            out += "\\t";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        default:
            out += c;
        }
    }
    out += '"';
}

void WriteInteger(std::string& out, std::int32_t value)
{
    out += std::to_string(value);
}

// Strings and numbers give their text, taken through the ANSI code page and back when
// through_code_page is set; true and false give "1" and "0".
void ReadText(const Value& value, std::string& out, bool through_code_page)
{
    switch (value.kind) {
    case Value::Kind::String:
    case Value::Kind::Number:
        out = through_code_page ? platform::ansi_to_utf8(platform::utf8_to_ansi(value.text)) : value.text;
        break;
    case Value::Kind::True:
        out = "1";
        break;
    case Value::Kind::False:
        out = "0";
        break;
    default:
        // null, and the arrays and objects no text member expects.
        out.clear();
    }
}

// An empty string reads as 0 and "42" as 42; booleans, null, arrays and objects go to WrongKind,
// which always throws.
std::int32_t ReadInteger(const Value& value)
{
    if (value.kind == Value::Kind::Number)
        return IntegerOf(value.text);
    if (value.kind == Value::Kind::String)
        return value.text.empty() ? 0 : IntegerOf(value.text);
    WrongKind("a number");
}

// The strings "true" and "false" are taken as words. Any other string or number counts as true
// when its integer is nonzero, so "0" is false, "2" is true and "yes" throws.
bool ReadBoolean(const Value& value)
{
    switch (value.kind) {
    case Value::Kind::True:
        return true;
    case Value::Kind::False:
    case Value::Kind::Null:
        return false;
    case Value::Kind::String:
        if (value.text == "true")
            return true;
        if (value.text == "false")
            return false;
        break;
    default:
        break;
    }
    return ReadInteger(value) != 0;
}

// An ASCII-only comparison that ignores case, so "Detail" matches "detail"; texts of different
// lengths never match.
bool NameMatches(std::string_view declared, std::string_view name)
{
    if (declared.size() != name.size())
        return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
        if (lower(declared[i]) != lower(name[i]))
            return false;
    }
    return true;
}

// Never returns; every call throws EJSONError naming the kind that was expected.
void WrongKind(const char* expected)
{
    throw EJSONError(std::string("JSON: ") + expected + " was expected");
}

} // namespace acme_json
