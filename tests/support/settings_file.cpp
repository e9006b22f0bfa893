// chatrelay.ini pointing at a test's CRM.
#include "support/settings_file.h"

#include "common/helpers.h"
#include "common/ini_file.h"

namespace test {

void write_settings(const std::filesystem::path& folder, const CrmDatabase& crm,
    const std::vector<std::pair<std::string, std::string>>& extra)
{
    // Every key goes under the "Yrn Database" section. The password is stored only in its
    // scrambled form.
    TIniFile ini((folder / "chatrelay.ini").string());
    ini.WriteString("Yrn Database", "Firebird server", crm.server());
    ini.WriteString("Yrn Database", "Firebird User", crm.user());
    ini.WriteString("Yrn Database", "Firebird PWD", ScramblePassword(crm.password()));
    ini.WriteString("Yrn Database", "Yrn CRM Database", crm.file().string());
    // The extras are written after the standard keys, so an extra key with a standard name
    // replaces that value.
    for (const auto& [key, value] : extra)
        ini.WriteString("Yrn Database", key, value);
}

} // namespace test
