// Named parameters and quoted identifiers in SQL text.
#include "db/sql_text.h"

#include "db/uni.h"

#include <cctype>

namespace uni_detail {

namespace {

// A name after ':' starts with a letter or underscore; later characters may also be digits or '$'.
bool is_name_start(char c)
{
    return std::isalpha(static_cast<unsigned char>(c)) || c == '_';
}

bool is_name_char(char c)
{
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$';
}

} // namespace

std::string upper_ascii(std::string text)
{
    for (auto& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// Copies the text, replacing each :NAME with '?' and recording its upper-cased name. Example:
// "WHERE a = :id OR b = :ID" gives "WHERE a = ? OR b = ?" with positions ID, ID.
ParsedSql parse_named_parameters(const std::string& sql)
{
    ParsedSql result;
    result.text.reserve(sql.size());
    const size_t n = sql.size();
    size_t i = 0;
    while (i < n) {
        char c = sql[i];
        if (c == '\'' || c == '"') {
            // A doubled quote inside stays inside.
            size_t end = i + 1;
            while (end < n) {
                if (sql[end] == c) {
                    if (end + 1 < n && sql[end + 1] == c) {
                        end += 2;
                        continue;
                    }
                    break;
                }
                ++end;
            }
            // An unclosed quote runs to the end of the text.
            end = end < n ? end + 1 : n;
            result.text.append(sql, i, end - i);
            i = end;
        } else if (c == '-' && i + 1 < n && sql[i + 1] == '-') {
            // The newline itself is copied by the next step.
            size_t end = sql.find('\n', i);
            end = end == std::string::npos ? n : end;
            result.text.append(sql, i, end - i);
            i = end;
        } else if (c == '/' && i + 1 < n && sql[i + 1] == '*') {
            size_t end = sql.find("*/", i + 2);
            // An unclosed block comment runs to the end of the text.
            end = end == std::string::npos ? n : end + 2;
            result.text.append(sql, i, end - i);
            i = end;
        } else if (c == ':' && i + 1 < n && is_name_start(sql[i + 1]) && (i == 0 || sql[i - 1] != ':')) {
            size_t end = i + 1;
            while (end < n && is_name_char(sql[end]))
                ++end;
            result.positions.push_back(upper_ascii(sql.substr(i + 1, end - i - 1)));
            result.text.push_back('?');
            i = end;
        } else {
            result.text.push_back(c);
            ++i;
        }
    }
    return result;
}

std::string quote_identifier(const std::string& raw)
{
    std::string name = raw;
    // Surrounding whitespace is trimmed before the name is judged quoted or not.
    while (!name.empty() && std::isspace(static_cast<unsigned char>(name.front())))
        name.erase(name.begin());
    while (!name.empty() && std::isspace(static_cast<unsigned char>(name.back())))
        name.pop_back();
    if (name.size() >= 2 && name.front() == '"' && name.back() == '"') {
        name = name.substr(1, name.size() - 2);
        std::string unescaped;
        for (size_t i = 0; i < name.size(); ++i) {
            // Inside quotes a doubled quote becomes one: "\"A\"\"B\"" gives A"B.
            if (name[i] == '"' && i + 1 < name.size() && name[i + 1] == '"')
                ++i;
            unescaped.push_back(name[i]);
        }
        name = unescaped;
    } else {
        name = upper_ascii(name);
    }
    // Blank text or "\"\"" ends here as an empty name.
    if (name.empty())
        throw EDatabaseError("Empty name of a table or column: \"" + raw + "\"");
    return quote_exact(name);
}

std::string quote_exact(const std::string& name)
{
    std::string quoted = "\"";
    for (char c : name) {
        // Each quote is doubled, so the name stays one identifier.
        if (c == '"')
            quoted.push_back('"');
        quoted.push_back(c);
    }
    quoted.push_back('"');
    return quoted;
}

std::vector<std::string> split_names(const std::string& list)
{
    std::vector<std::string> names;
    std::string current;
    // Trims blanks and skips empty names, so "A;;B" or "A, " give only the names present.
    auto flush = [&] {
        size_t b = current.find_first_not_of(" \t\r\n");
        size_t e = current.find_last_not_of(" \t\r\n");
        if (b != std::string::npos)
            names.push_back(current.substr(b, e - b + 1));
        current.clear();
    };
    for (char c : list) {
        if (c == ';' || c == ',')
            flush();
        else
            current.push_back(c);
    }
    flush();
    return names;
}

} // namespace uni_detail
