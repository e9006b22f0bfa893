// chatrelay.ini as the programs read it, pointing at a test's CRM.
#pragma once

#include "support/crm_fixture.h"

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace test {

// chatrelay.ini of the folder pointing at the CRM (its server, user and
// scrambled password), plus extra keys of "Yrn Database".
void write_settings(const std::filesystem::path& folder, const CrmDatabase& crm,
    const std::vector<std::pair<std::string, std::string>>& extra = {});

} // namespace test
