// The file-backed registry store: one folder per key below the root folder.
#include "platform/os/registry.h"

#include "util/text.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <system_error>

#include <unistd.h>

namespace platform::registry {
namespace {

namespace fs = std::filesystem;

// Keeps each read-modify-write of a values file whole within the process.
std::recursive_mutex g_mutex;

// A key's folder holds its "values" file, plus a "keys" folder that holds one folder for each
// subkey.
constexpr char k_values_file[] = "values";
constexpr char k_keys_folder[] = "keys";

// The existing folder of a subkey (its name in any letter case), or nothing.
std::optional<fs::path> find_subkey(const fs::path& key_folder, const std::string& name)
{
    std::error_code ec;
    const fs::path keys = key_folder / k_keys_folder;
    // An exact name is tried first; otherwise a case-insensitive scan runs. If several folders
    // match, the first in directory order wins, and an iteration error ends the scan with nothing.
    if (fs::is_directory(keys / name, ec))
        return keys / name;
    for (fs::directory_iterator it(keys, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->is_directory(ec) && util::iequals(it->path().filename().string(), name))
            return it->path();
    }
    return std::nullopt;
}

std::string escape(const std::string& text)
{
    std::string out;
    for (char c : text) {
        switch (c) {
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\0':
            out += "\\0";
            break;
        case '"':
            out += "\\\"";
            break;
        default:
            out += c;
        }
    }
    return out;
}

std::string unescape(std::string_view text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A backslash as the last character stays literal.
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        switch (text[++i]) {
        case 'n':
            out += '\n';
            break;
        case 'r':
            out += '\r';
            break;
        case '0':
            out += '\0';
            break;
        default:
            // Any other escaped character stands for itself, which decodes \" and \\.
            out += text[i];
        }
    }
    return out;
}

using ValueList = std::vector<std::pair<std::string, Value>>;

// Lines of the form "name"=sz:"text" or "name"=dword:7; lines that do not
// parse are dropped.
ValueList load_values(const fs::path& key_folder)
{
    ValueList values;
    std::ifstream in(key_folder / k_values_file, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
        if (line.size() < 2 || line.front() != '"')
            continue;
        std::size_t end = 1;
        while (end < line.size() && line[end] != '"')
            end += line[end] == '\\' ? 2 : 1;
        if (end >= line.size() || line.compare(end + 1, 1, "=") != 0)
            continue;
        const std::string name = unescape(std::string_view(line).substr(1, end - 1));
        const std::string_view rest = std::string_view(line).substr(end + 2);
        // At least sz:"" (5 characters) is needed, so an empty string can still be stored.
        if (rest.starts_with("sz:\"") && rest.size() >= 5 && rest.back() == '"') {
            values.emplace_back(name, unescape(rest.substr(4, rest.size() - 5)));
        } else if (rest.starts_with("dword:")) {
            try {
                // A line whose number stoul rejects is dropped; the cast keeps only the low 32
                // bits of a larger number.
                values.emplace_back(
                    name, static_cast<std::uint32_t>(std::stoul(std::string(rest.substr(6)))));
            } catch (const std::exception&) {
            }
        }
    }
    return values;
}

bool save_values(const fs::path& key_folder, const ValueList& values)
{
    std::ostringstream text;
    for (const auto& [name, value] : values) {
        text << '"' << escape(name) << "\"=";
        if (const auto* s = std::get_if<std::string>(&value))
            text << "sz:\"" << escape(*s) << "\"\n";
        else
            text << "dword:" << std::get<std::uint32_t>(value) << '\n';
    }
    // Written aside and renamed, so a reader never sees half a file.
    const fs::path target = key_folder / k_values_file;
    // The process id keeps temporary files of different processes apart; within one process
    // g_mutex serialises writers.
    const fs::path temp = key_folder / (std::string(k_values_file) + ".tmp" + std::to_string(::getpid()));
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        const std::string bytes = text.str();
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        out.flush();
        // On a failed write the temporary file is removed and false is returned, which write_value
        // turns into RegistryError.
        if (!out) {
            std::error_code ec;
            fs::remove(temp, ec);
            return false;
        }
    }
    std::error_code ec;
    // POSIX rename replaces the target in one step when both paths are on the same file system.
    fs::rename(temp, target, ec);
    if (ec) {
        fs::remove(temp, ec);
        return false;
    }
    return true;
}

} // namespace

fs::path root_folder()
{
    // A set, non-empty RELAYHUB_REGISTRY_DIR moves the whole store, for example for tests.
    if (const char* dir = std::getenv("RELAYHUB_REGISTRY_DIR"); dir && *dir)
        return dir;
    return "/var/lib/relayhub/registry";
}

std::optional<std::vector<std::string>> split_key_path(const std::string& key)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    const std::size_t length = key.size();
    if (length > 0 && key.front() == '\\')
        start = 1;
    while (start < length) {
        std::size_t end = key.find('\\', start);
        if (end == std::string::npos)
            end = length;
        std::string part = key.substr(start, end - start);
        // A trailing delimiter is allowed; an empty part inside is not.
        if (part.empty() && end != length)
            return std::nullopt;
        // Rejecting ., .., / and NUL makes each part exactly one folder name below keys.
        if (part == "." || part == ".." || part.find('/') != std::string::npos
            || part.find('\0') != std::string::npos)
            return std::nullopt;
        if (!part.empty())
            parts.push_back(std::move(part));
        start = end + 1;
    }
    return parts;
}

std::optional<fs::path> RegistryKey::resolve(const std::string& key, bool create) const
{
    const auto parts = split_key_path(key);
    if (!parts)
        return std::nullopt;
    // A leading backslash, or no open key, starts at the root; any other path is relative to the
    // open key.
    fs::path folder = (!key.empty() && key.front() == '\\') || !m_folder ? root_folder() : *m_folder;
    std::error_code ec;
    if (create) {
        fs::create_directories(folder, ec);
        if (!fs::is_directory(folder, ec))
            return std::nullopt;
    } else if (!fs::is_directory(folder, ec)) {
        return std::nullopt;
    }
    for (const auto& part : *parts) {
        // An existing subkey is reused in whatever case it is stored in, so two folders differing
        // only in case are never made.
        if (auto existing = find_subkey(folder, part)) {
            folder = *existing;
            continue;
        }
        if (!create)
            return std::nullopt;
        folder = folder / k_keys_folder / part;
        fs::create_directories(folder, ec);
        // Folders created before the failure remain.
        if (ec)
            return std::nullopt;
    }
    return folder;
}

bool RegistryKey::open_key(const std::string& key, bool can_create)
{
    std::lock_guard lock(g_mutex);
    auto folder = resolve(key, can_create);
    if (!folder)
        return false;
    // On failure the previously opened key stays open.
    m_folder = std::move(folder);
    return true;
}

void RegistryKey::write_value(const std::string& name, const Value& value)
{
    std::lock_guard lock(g_mutex);
    std::error_code ec;
    // The open key's folder must still exist; delete_key on another RegistryKey may have removed
    // it.
    if (!m_folder || !fs::is_directory(*m_folder, ec))
        throw RegistryError("Failed to set data for '" + name + "'");
    ValueList values = load_values(*m_folder);
    auto it = std::find_if(
        values.begin(), values.end(), [&](const auto& v) { return util::iequals(v.first, name); });
    if (it != values.end())
        it->second = value;
    else
        values.emplace_back(name, value);
    if (!save_values(*m_folder, values))
        throw RegistryError("Failed to set data for '" + name + "'");
}

void RegistryKey::write_string(const std::string& name, const std::string& value)
{
    write_value(name, value);
}

void RegistryKey::write_integer(const std::string& name, std::uint32_t value)
{
    write_value(name, value);
}

std::optional<Value> RegistryKey::read_value(const std::string& name) const
{
    std::lock_guard lock(g_mutex);
    if (!m_folder)
        return std::nullopt;
    for (auto& [n, v] : load_values(*m_folder)) {
        // If the file holds names differing only in case, the first one wins.
        if (util::iequals(n, name))
            return v;
    }
    return std::nullopt;
}

std::optional<std::string> RegistryKey::read_string(const std::string& name) const
{
    auto value = read_value(name);
    // A value of the other type reads as absent, just like a missing one.
    if (!value || !std::holds_alternative<std::string>(*value))
        return std::nullopt;
    return std::get<std::string>(*value);
}

std::optional<std::uint32_t> RegistryKey::read_integer(const std::string& name) const
{
    auto value = read_value(name);
    if (!value || !std::holds_alternative<std::uint32_t>(*value))
        return std::nullopt;
    return std::get<std::uint32_t>(*value);
}

std::vector<std::string> RegistryKey::value_names() const
{
    std::lock_guard lock(g_mutex);
    std::vector<std::string> names;
    if (m_folder) {
        for (auto& entry : load_values(*m_folder))
            names.push_back(entry.first);
    }
    return names;
}

bool RegistryKey::key_exists(const std::string& key) const
{
    std::lock_guard lock(g_mutex);
    return resolve(key, false).has_value();
}

bool RegistryKey::delete_key(const std::string& key)
{
    std::lock_guard lock(g_mutex);
    const auto parts = split_key_path(key);
    // The root itself is no key that can be deleted.
    if (!parts || parts->empty())
        return false;
    const auto folder = resolve(key, false);
    if (!folder)
        return false;
    std::error_code ec;
    fs::remove_all(*folder, ec);
    // The open key is closed when it is the deleted folder or lies below it; the added "/" keeps
    // deleting ab from closing a sibling abc.
    if (m_folder && (*m_folder == *folder || m_folder->string().starts_with(folder->string() + "/")))
        m_folder.reset();
    // A partly failed removal returns false, though the open key may already be closed.
    return !ec;
}

} // namespace platform::registry
