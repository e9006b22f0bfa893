// A program folder for the enrolment dialog: settings file, CRM database,
// key files, and the boxes the dialog shows, pre-answered and recorded.
#pragma once

#include "enrol/ufrmAcme.h"
#include "platform/os/message_box.h"
#include "support/crm_fixture.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace test {

// chatrelay.ini in `folder` reaching `crm`, and `extra` (whole sections) after it.
void write_settings_file(
    const std::filesystem::path& folder, const CrmDatabase& crm, const std::string& extra = {});

class EnrolDialog : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    std::filesystem::path file(const std::string& name) const { return m_dir.path() / name; }
    // chatrelay.ini reaching `crm` with the embedded engine.
    void write_settings(const std::string& extra = {});
    // Plain key files, so that no key is offered for creation.
    void write_keys();
    // The next box is answered with `answer`.
    void answer(platform::message_box::Button answer);
    // Creates the dialog (FormCreate runs), shows it and waits for its first paint.
    TfrmAcme& open_dialog();
    // Waits (running the event loop) until a box with the text has been shown.
    bool wait_box(const std::string& text);
    // Texts of every box shown so far.
    std::vector<std::string> boxes() const;
    // The last box shown; there must be one.
    platform::message_box::Shown last_box() const { return m_shown->back(); }

    TempDir m_dir;
    std::optional<CrmDatabase> m_crm;
    std::unique_ptr<TfrmAcme> m_dialog;

private:
    std::shared_ptr<std::vector<platform::message_box::Shown>> m_shown
        = std::make_shared<std::vector<platform::message_box::Shown>>();
};

} // namespace test
