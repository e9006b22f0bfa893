// The registry of this port: a small file-backed key store below one root
// folder, standing for HKEY_LOCAL_MACHINE. Keys are written with "\" between
// their parts, as on Windows, and match without regard to letter case.
//
// On disk a key is a folder holding "values" (its values) and "keys/" (its
// subkeys), so no key name can collide with the store's own files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace platform::registry {

// $RELAYHUB_REGISTRY_DIR when set, else /var/lib/relayhub/registry.
std::filesystem::path root_folder();

class RegistryError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum class ValueType : std::uint32_t { reg_sz = 1, reg_dword = 4 };
using Value = std::variant<std::string, std::uint32_t>;

// One open key, as Delphi's TRegistry keeps one current key. Each call reads
// or rewrites the key's values whole; a process-wide lock keeps calls whole.
class RegistryKey {
public:
    RegistryKey() = default;

    // Opens a key: a leading "\" is taken from the root, otherwise from the
    // open key (or the root when none is open). False when the key is missing
    // (and may not be created), the path is not a valid key path, or the store
    // cannot create it.
    bool open_key(const std::string& key, bool can_create);
    void close_key() { m_folder.reset(); }
    bool is_open() const { return m_folder.has_value(); }

    // Throw RegistryError "Failed to set data for '<name>'" when refused.
    void write_string(const std::string& name, const std::string& value);
    void write_integer(const std::string& name, std::uint32_t value);

    std::optional<Value> read_value(const std::string& name) const;
    std::optional<std::string> read_string(const std::string& name) const;
    std::optional<std::uint32_t> read_integer(const std::string& name) const;
    bool value_exists(const std::string& name) const { return read_value(name).has_value(); }
    // In the order they were first written.
    std::vector<std::string> value_names() const;

    // Deletes a key with all its subkeys (path as for open_key); false when it
    // is missing or cannot be deleted.
    bool delete_key(const std::string& key);
    bool key_exists(const std::string& key) const;

private:
    std::optional<std::filesystem::path> resolve(const std::string& key, bool create) const;
    void write_value(const std::string& name, const Value& value);

    std::optional<std::filesystem::path> m_folder;
};

// The parts of a key path, or nothing when a part is ".", "..", holds "/" or
// NUL, or is empty between two delimiters.
std::optional<std::vector<std::string>> split_key_path(const std::string& key);

} // namespace platform::registry
