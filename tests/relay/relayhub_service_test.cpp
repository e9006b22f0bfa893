// The service module: properties, its folder, log entries, stop, pause and continue.
#include "relay/relayhub_service.h"

#include "platform/os/event_log.h"
#include "platform/os/message_box.h"
#include "platform/os/registry.h"
#include "platform/os/service_manager.h"
#include "relay/ufrmsettings.h"
#include "support/scoped_env.h"
#include "support/test_support.h"
#include "worker_test_support.h"

#include <QApplication>
#include <QPushButton>
#include <QTimer>

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>

namespace {

// Registry paths use backslash separators; under RELAYHUB_REGISTRY_DIR each part becomes a
// "keys/<part>" folder, which the blocked-value test below rebuilds by hand.
constexpr char k_service_key[] = "\\SYSTEM\\CurrentControlSet\\Services\\relayhub";
constexpr char k_source_key[] = "\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\relayhub";

// Cancels every settings dialog that opens while it lives; counts them.
class DialogCanceller {
public:
    // The timer polls every 5 ms, but it can fire only while an event loop runs, such as the one
    // inside a modal dialog's exec. So cancelling happens from within the install call that opened
    // the dialog.
    DialogCanceller()
    {
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            // qobject_cast gives null for any other modal widget or for none, so only settings
            // dialogs are counted and cancelled.
            if (auto* dialog = qobject_cast<TfrmSettings*>(QApplication::activeModalWidget())) {
                ++m_count;
                // DocumentFolder is copied while the dialog is open, because the test checks the
                // value the dialog saw, not what is left after install returns.
                m_document_folder = DocumentFolder;
                dialog->btnCancel->click();
            }
        });
        m_timer.start(5);
    }
    int count() const { return m_count; }
    const std::string& document_folder() const { return m_document_folder; }

private:
    QTimer m_timer;
    int m_count = 0;
    std::string m_document_folder;
};

class Relayhub : public ::testing::Test {
protected:
    // DocumentFolder is a global shared by every test, so it is cleared on both sides of each
    // test. The units folder must exist before write_unit writes into it.
    void SetUp() override
    {
        std::filesystem::create_directories(m_dir.path() / "units");
        DocumentFolder.clear();
    }
    void TearDown() override { DocumentFolder.clear(); }
    // A minimal unit that holds just ExecStart, enough for the folder parsing and for the "already
    // exists" check.
    void write_unit(const std::string& exec_start)
    {
        test::write_file(platform::service_manager::unit_path("relayhub"),
            "[Unit]\nDescription=x\n\n[Service]\nExecStart=" + exec_start + "\n");
    }
    struct FailedInstall {
        std::vector<std::string> boxes;
        int dialogs = 0;
    };
    // An installation that must fail, with every message box answered OK and
    // every settings dialog cancelled.
    FailedInstall install_expecting_failure()
    {
        // The callback records each box's text in result before the OK answer is given.
        FailedInstall result;
        platform::message_box::set_next_answer(platform::message_box::Button::ok,
            [&](const platform::message_box::Shown& s) { result.boxes.push_back(s.text); });
        // The canceller is created before install so its timer is already running when the real
        // dialog, wired in below, goes modal.
        DialogCanceller canceller;
        Trelayhub hub;
        hub.run_settings_dialog = &exec_settings_dialog;
        platform::TServiceApplication app;
        EXPECT_FALSE(app.install_service(hub));
        result.dialogs = canceller.count();
        return result;
    }
    // Ends with "/" to match the form DocumentFolder takes, for example "/opt/relay/".
    std::string program_folder() const
    {
        return std::filesystem::path(platform::program_path()).parent_path().string() + "/";
    }

    // Members are built in declaration order, so m_dir exists before the two ScopedEnv members
    // read its path.
    test::TempDir m_dir;
    test::ScopedEnv m_unit_dir { "RELAYHUB_UNIT_DIR", (m_dir.path() / "units").string() };
    test::ScopedEnv m_registry_dir { "RELAYHUB_REGISTRY_DIR", (m_dir.path() / "registry").string() };
};

TEST_F(Relayhub, ModuleCarriesTheServiceProperties)
{
    Trelayhub hub;
    // The constructor makes the global relayhub point at this instance.
    EXPECT_EQ(relayhub, &hub);
    EXPECT_EQ(hub.Name, "relayhub");
    EXPECT_EQ(hub.DisplayName, "YrnCRM WA");
    EXPECT_EQ(hub.Description, "YrnCRM WhatsApp server");
    EXPECT_EQ(hub.StartType, platform::TStartType::stAuto);
    EXPECT_TRUE(hub.AllowStop);
    EXPECT_TRUE(hub.AllowPause);
    EXPECT_FALSE(hub.Interactive);
    EXPECT_EQ(hub.WaitHint, 5000u);
    EXPECT_NE(hub.GetServiceController(), nullptr);
    // Sending interrogate with no service framework running is expected to return without effect.
    hub.GetServiceController()(platform::k_control_interrogate); // no framework running: ignored
}

TEST_F(Relayhub, DocumentFolderFromTheUnitsCommandLine)
{
    struct Case {
        const char* exec_start; // nullptr: no unit
        const char* folder;
    };
    // The cases show the rules: quotes keep a blank in the path, arguments after the closing quote
    // are dropped, a name without a slash gives "", and so does a missing unit.
    const Case cases[] = {
        { "/opt/relay/chatrelay", "/opt/relay/" },
        { "\"/opt/my relay/chatrelay\"", "/opt/my relay/" },
        { "\"/opt/my relay/chatrelay\" -x", "/opt/my relay/" },
        { "/chatrelay", "/" },
        { "chatrelay", "" },
        { nullptr, "" },
    };
    for (const auto& c : cases) {
        std::filesystem::remove(platform::service_manager::unit_path("relayhub"));
        if (c.exec_start)
            write_unit(c.exec_start);
        // The "stale" preset proves ComputeDocumentFolder overwrites the global even when its
        // result is empty.
        DocumentFolder = "stale";
        ComputeDocumentFolder();
        EXPECT_EQ(DocumentFolder, c.folder) << (c.exec_start ? c.exec_start : "(no unit)");
    }
    // The result keeps everything up to and including the last slash, so "//x" gives "//".
    EXPECT_EQ(ExtractServiceFileDir("//x"), "//");
    EXPECT_EQ(ExtractServiceFileDir(""), "");
}

TEST_F(Relayhub, WriteLogMessageAlwaysUsesCategoryZeroAndEventIdThree)
{
    test::LogCapture entries;
    Trelayhub hub;
    // The second argument becomes the event type (4, 2, 1). The third argument (2, 7, 0) never
    // reaches the entry, whose category stays 0 and whose event id stays 3. The message passes
    // through unchanged, CR LF included.
    hub.WriteLogMessage("payload\r\n{\"a\":1}", 4, 2);
    hub.WriteLogMessage("warned", 2, 7);
    hub.WriteLogMessage("failed", 1, 0);
    const auto got = entries.entries();
    ASSERT_EQ(got.size(), 3u);
    const std::uint32_t types[] = { 4, 2, 1 };
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(got[i].source, "relayhub");
        EXPECT_EQ(got[i].event_type, types[i]);
        EXPECT_EQ(got[i].category, 0);
        EXPECT_EQ(got[i].event_id, 3u);
    }
    EXPECT_EQ(got[0].message, "payload\r\n{\"a\":1}");
}

TEST_F(Relayhub, StopPauseAndContinueLogTheirTextsWithoutAWorker)
{
    test::LogCapture entries;
    Trelayhub hub;
    // With no worker thread, each handler only logs its text and sets the flag to true.
    ASSERT_EQ(WAThread, nullptr);
    bool flag = false;
    hub.ServicePause(&hub, flag);
    EXPECT_TRUE(flag);
    flag = false;
    hub.ServiceContinue(&hub, flag);
    EXPECT_TRUE(flag);
    flag = false;
    hub.ServiceStop(&hub, flag);
    EXPECT_TRUE(flag);
    const auto got = entries.entries();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].message, "Service is being paused");
    EXPECT_EQ(got[1].message, "Service is being resumed");
    EXPECT_EQ(got[2].message, "Service is being stopped");
    for (const auto& e : got)
        EXPECT_EQ(e.event_type, 4u);
}

TEST_F(Relayhub, SilentInstallWritesTheRegistryAndStillShowsTheDialog)
{
    std::vector<std::string> boxes;
    platform::message_box::set_observer(
        [&](const platform::message_box::Shown& s) { boxes.push_back(s.text); });
    DialogCanceller canceller;
    Trelayhub hub;
    hub.run_settings_dialog = &exec_settings_dialog;
    platform::TServiceApplication app;
    // Initialize parses the command line, so the mixed "-install" and "/SILENT" forms are both
    // taken. The test expects no message box but still exactly one settings dialog.
    char arg0[] = "chatrelay", arg1[] = "-install", arg2[] = "/SILENT";
    char* argv[] = { arg0, arg1, arg2 };
    app.Initialize(3, argv);
    ASSERT_TRUE(app.install_service(hub));
    platform::message_box::set_observer({});

    EXPECT_TRUE(boxes.empty());
    EXPECT_EQ(canceller.count(), 1);
    EXPECT_EQ(canceller.document_folder(), program_folder());
    const std::string unit = test::read_file(platform::service_manager::unit_path("relayhub"));
    EXPECT_NE(unit.find("Description=YrnCRM WhatsApp server\n"), std::string::npos);
    EXPECT_NE(unit.find("Type=notify\n"), std::string::npos);

    platform::registry::RegistryKey reg;
    ASSERT_TRUE(reg.open_key(k_service_key, false));
    EXPECT_EQ(reg.read_string("Description").value_or(""), "YrnCRM WhatsApp server");
    ASSERT_TRUE(reg.open_key(k_source_key, false));
    // Order matters: value_names must list the four values in exactly this order.
    EXPECT_EQ(reg.value_names(),
        (std::vector<std::string> {
            "EventMessageFile", "CategoryMessageFile", "TypesSupported", "CategoryCount" }));
    EXPECT_EQ(reg.read_string("EventMessageFile").value_or(""), program_folder() + "yrneventmsg.dll");
    EXPECT_EQ(reg.read_string("CategoryMessageFile").value_or(""), program_folder() + "yrneventmsg.dll");
    // TypesSupported is 7 and CategoryCount is 2, read back as integers.
    EXPECT_EQ(reg.read_integer("TypesSupported").value_or(0), 7u);
    EXPECT_EQ(reg.read_integer("CategoryCount").value_or(0), 2u);

    // Uninstall removes the unit and both keys; a key removed by hand is no failure.
    ASSERT_TRUE(reg.delete_key(k_source_key));
    // The source key is already gone at this point, yet uninstall must still succeed and remove
    // the unit and the service key.
    ASSERT_TRUE(app.uninstall_service(hub));
    EXPECT_FALSE(std::filesystem::exists(platform::service_manager::unit_path("relayhub")));
    EXPECT_FALSE(reg.key_exists(k_service_key));
    EXPECT_FALSE(reg.key_exists(k_source_key));
}

TEST_F(Relayhub, AnExistingUnitIsReportedAndNothingIsTouched)
{
    // Any existing unit counts as installed, whatever its ExecStart says.
    write_unit("/somewhere/else");
    const auto install = install_expecting_failure();
    ASSERT_EQ(install.boxes.size(), 1u);
    EXPECT_EQ(install.boxes[0],
        "Service \"YrnCRM WA\" failed to install with error: \"The specified service already exists.\"");
    // Install stops before the dialog and the registry writes, so DocumentFolder keeps the empty
    // value from SetUp.
    EXPECT_EQ(install.dialogs, 0);
    EXPECT_FALSE(platform::registry::RegistryKey().key_exists(k_source_key));
    EXPECT_EQ(DocumentFolder, "");
}

TEST_F(Relayhub, AValueThatCannotBeWrittenUndoesTheInstallation)
{
    // The event source's values file is blocked by a folder of that name.
    platform::registry::RegistryKey reg;
    // Passing true creates the key, so the install finds an existing event-source key.
    ASSERT_TRUE(reg.open_key(k_source_key, true));
    std::filesystem::path folder = m_dir.path() / "registry";
    for (const char* part :
        { "SYSTEM", "CurrentControlSet", "Services", "EventLog", "Application", "relayhub" })
        folder = folder / "keys" / part;
    // Creating x inside "values" makes "values" itself a non-empty directory, where the registry
    // expects a file.
    std::filesystem::create_directories(folder / "values" / "x");

    const auto install = install_expecting_failure();
    ASSERT_EQ(install.boxes.size(), 1u);
    EXPECT_EQ(install.boxes[0],
        "Service \"YrnCRM WA\" failed to install with error: \"Failed to set data for 'EventMessageFile'\"");
    // The failure comes before any dialog, and the install is rolled back: the unit and the
    // service key written earlier are removed again.
    EXPECT_EQ(install.dialogs, 0);
    EXPECT_FALSE(std::filesystem::exists(platform::service_manager::unit_path("relayhub")));
    EXPECT_FALSE(reg.key_exists(k_service_key));
}

} // namespace
