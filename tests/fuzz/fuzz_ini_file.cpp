// Fuzzes the settings-file reader: the bytes are "chatrelay.ini" as a user
// might have edited it, read the way the worker and the dialog read it.
#include "common/ini_file.h"
#include "common/settings_names.h"
#include "platform/os/ansi_codepage.h"
#include "platform/os/utf8.h"

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

// A file of its own per process, removed at exit.
struct ScratchFile {
    std::string path;
    ScratchFile()
    {
        char name[] = "/tmp/fuzz_ini_XXXXXX";
        int fd = ::mkstemp(name);
        if (fd < 0)
            std::abort();
        ::close(fd);
        path = name;
    }
    ~ScratchFile() { std::remove(path.c_str()); }
};

const std::string& ini_path()
{
    static const ScratchFile scratch;
    return scratch.path;
}

void write_bytes(const std::string& path, const std::uint8_t* data, std::size_t size)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string& path = ini_path();
    write_bytes(path, data, size);
    TIniFile ini(path);

    static const char* const k_sections[] = { "Yrn Database", "ACME Email", "", "yrn database", "[", "]" };
    static const char* const k_keys[] = { "Firebird server", "Firebird DLL", "Firebird User", "Firebird PWD",
        "Yrn CRM Database", "SignatureCheck", "SSLPWD", "Email Address", "", "=", ";" };
    for (const char* section : k_sections) {
        (void)ini.SectionExists(section);
        for (const std::string& key : ini.ReadSection(section)) {
            std::string value = ini.ReadString(section, key, "default");
            // The limit counts characters of the file's code page, not UTF-8 bytes.
            if (platform::utf8_to_ansi(value).size() > TIniFile::k_max_value)
                std::abort();
            (void)ParseIniInteger(value);
            // Read in either script, a value is well-formed UTF-8 within the same limit.
            const std::string typed = ini.ReadHandTypedString(section, key, "default");
            std::size_t characters = 0;
            for (std::size_t pos = 0; pos < typed.size(); ++characters)
                if (platform::next_code_point(typed, pos) == platform::k_not_utf8)
                    std::abort();
            if (characters > TIniFile::k_max_value)
                std::abort();
        }
        for (const char* key : k_keys) {
            (void)ini.ValueExists(section, key);
            (void)ini.ReadInteger(section, key, -1);
            (void)ini.ReadBool(section, key, true);
        }
    }
    (void)ParseIniInteger(std::string(reinterpret_cast<const char*>(data), size));

    // A write must keep every other key of the file readable as before.
    const std::string before = ini.ReadString("ACME Email", "Email Address", "<none>");
    try {
        ini.WriteString("Yrn Database", "SignatureCheck", "0");
    } catch (const EIniFileException&) {
        return 0;
    }
    if (ini.ReadString("Yrn Database", "SignatureCheck", "<none>") != "0")
        std::abort();
    if (ini.ReadString("ACME Email", "Email Address", "<none>") != before)
        std::abort();
    return 0;
}
