// The settings file: a Windows-style initialization file with the behaviour of
// the Windows profile functions. Every call reads or rewrites the file whole, as
// each profile call does; nothing is cached between calls.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

class EIniFileException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class TIniFile {
public:
    // A bare name (no folder) is taken relative to the current folder.
    explicit TIniFile(std::string file_name);

    const std::string& FileName() const { return m_file_name; }

    // The value (at most k_max_value characters), or default_value when the key is not listed.
    std::string ReadString(
        const std::string& section, const std::string& ident, const std::string& default_value) const;
    // For a value that no program writes, typed by hand in an editor that
    // saves UTF-8 or the file's code page: well-formed UTF-8 with a byte above
    // 127 reads as UTF-8, anything else as ReadString reads it. Not for values
    // WriteString wrote, whose bytes can pass for UTF-8 by chance.
    std::string ReadHandTypedString(
        const std::string& section, const std::string& ident, const std::string& default_value) const;
    int ReadInteger(const std::string& section, const std::string& ident, int default_value) const;
    bool ReadBool(const std::string& section, const std::string& ident, bool default_value) const;

    // Changes only the named key (adding it, and the section, when missing).
    // Throws EIniFileException "Unable to write to <full file name>" when refused.
    void WriteString(const std::string& section, const std::string& ident, const std::string& value);

    bool SectionExists(const std::string& section) const;
    bool ValueExists(const std::string& section, const std::string& ident) const;
    std::vector<std::string> ReadSection(const std::string& section) const;

    // Every write is on disk when it returns; kept for the callers that flush.
    void UpdateFile() { }

    static constexpr std::size_t k_max_value = 2047;

private:
    std::string m_file_name;
};

// Delphi's StrToIntDef rules: optional sign, decimal or hexadecimal after "$",
// "0x" or "0X"; anything else is no integer.
std::optional<int> ParseIniInteger(const std::string& text);
