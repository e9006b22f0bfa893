// The service framework: switches, unit file, installation and its undoing.
#include "platform/os/service_framework.h"

#include "platform/os/event_log.h"
#include "platform/os/message_box.h"
#include "platform/os/registry.h"
#include "platform/os/service_manager.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;
using platform::TCurrentStatus;
using platform::TService;
using platform::TServiceApplication;

// Fixed names give every test known strings: the unit file testsvc.service, the registry key under
// Services\testsvc, and the display name "Test Service" that failure messages quote.
class TestService : public TService {
public:
    TestService()
    {
        Name = "testsvc";
        DisplayName = "Test Service";
        Description = "A test service";
    }
    ~TestService() noexcept override { DoDestroy(); }
    platform::TServiceController GetServiceController() const override { return nullptr; }
};

// One message as the observer saw it, copied out so the test can read it after the framework's own
// object is gone.
struct Shown {
    platform::message_box::Icon icon;
    std::string text;
};

// Every message of the framework, answered at once.
class Messages {
public:
    // The observer may run on any thread that raises a message, so each push is taken under
    // m_mutex.
    Messages()
    {
        platform::message_box::set_observer([this](const platform::message_box::Shown& s) {
            std::lock_guard lock(m_mutex);
            m_shown.push_back({ s.icon, s.text });
        });
    }
    // The observer captures this, so it is reset to an empty function before the object is
    // destroyed.
    ~Messages() { platform::message_box::set_observer({}); }
    // Returns a copy taken under the lock, so the caller can index it while more messages may
    // still arrive.
    std::vector<Shown> shown()
    {
        std::lock_guard lock(m_mutex);
        return m_shown;
    }

private:
    std::mutex m_mutex;
    std::vector<Shown> m_shown;
};

// Each test gets its own temporary directory, and the unit and registry directories are pointed
// into it through the environment, so installs never reach the real system.
class Framework : public ::testing::Test {
protected:
    // The units directory must exist before an install writes testsvc.service into it.
    void SetUp() override { std::filesystem::create_directories(units()); }
    std::filesystem::path units() const { return m_dir.path() / "units"; }
    std::filesystem::path unit() const { return units() / "testsvc.service"; }

    test::TempDir m_dir;
    // Declared after m_dir because this initializer calls units(), which reads m_dir.path();
    // members are initialized in declaration order.
    test::ScopedEnv m_unit_dir { "RELAYHUB_UNIT_DIR", units().string() };
    test::ScopedEnv m_registry_dir { "RELAYHUB_REGISTRY_DIR", (m_dir.path() / "registry").string() };
    // Messages are printed, never shown as boxes, in these tests.
    test::ScopedEnv m_qpa_platform { "QT_QPA_PLATFORM", std::nullopt };
    test::ScopedEnv m_display { "DISPLAY", std::nullopt };
    test::ScopedEnv m_wayland_display { "WAYLAND_DISPLAY", std::nullopt };
};

// Builds argv with "chatrelay" in front as the program name, so the switches start at argv[1].
TServiceApplication application_for(std::vector<std::string> args)
{
    // The pointers point into the strings of args, so the program name is inserted before they are
    // taken; an insert afterwards could move the strings and leave the pointers dangling.
    std::vector<char*> argv;
    args.insert(args.begin(), "chatrelay");
    for (auto& a : args)
        argv.push_back(a.data());
    TServiceApplication app;
    // Service mode blocks the control signals; the tests only parse, so the mask is put back.
    sigset_t saved;
    ::pthread_sigmask(SIG_SETMASK, nullptr, &saved);
    app.Initialize(static_cast<int>(argv.size()), argv.data());
    ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    return app;
}

// Each case gives a switch list and the mode and silent flag it must produce. "-uninstall
// -install" ends as install, not silent. The three words in the last case leave the service mode:
// one has no leading slash or dash, one has two dashes, and one has extra letters.
TEST(FrameworkSwitches, SlashOrDashInAnyCase)
{
    using Mode = TServiceApplication::Mode;
    struct Case {
        std::vector<std::string> args;
        Mode mode;
        bool silent;
    };
    const Case cases[] = {
        { { "/INSTALL" }, Mode::install, false },
        { { "-install", "-SILENT" }, Mode::install, true },
        { { "/Install", "/silent" }, Mode::install, true },
        { { "-UnInstall" }, Mode::uninstall, false },
        { { "/uninstall", "-Silent" }, Mode::uninstall, true },
        { { "-uninstall", "-install" }, Mode::install, false },
        { { "install", "--install", "/installx" }, Mode::service, false },
    };
    for (const auto& c : cases) {
        auto app = application_for(c.args);
        // The first switch is streamed into the failure output so a failing case can be told
        // apart.
        EXPECT_EQ(app.mode(), c.mode) << c.args[0];
        EXPECT_EQ(app.Silent(), c.silent) << c.args[0];
    }
}

// A path without a blank passes through unchanged, and one with a blank is wrapped in double
// quotes. The full unit text embeds that same quoted form in ExecStart and takes Description from
// the service.
TEST(FrameworkUnit, ExecStartIsQuotedOnlyWithABlank)
{
    EXPECT_EQ(platform::exec_start_of("/opt/relay/chatrelay"), "/opt/relay/chatrelay");
    EXPECT_EQ(platform::exec_start_of("/opt/my relay/chatrelay"), "\"/opt/my relay/chatrelay\"");
    TestService service;
    EXPECT_EQ(platform::unit_text(service, "/opt/my relay/chatrelay"),
        "[Unit]\nDescription=A test service\n\n"
        "[Service]\nType=notify\nNotifyAccess=main\nExecStart=\"/opt/my relay/chatrelay\"\n"
        "Restart=on-failure\nLogRateLimitIntervalSec=0\n\n"
        "[Install]\nWantedBy=multi-user.target\n");
}

// AfterInstall opens the service key from inside the callback, which proves the key exists before
// the callback runs. The test then checks the unit text, the binary path reported by the service
// manager, and the single success message.
TEST_F(Framework, InstallWritesTheUnitAndServiceKeyThenRunsAfterInstall)
{
    Messages messages;
    TestService service;
    bool key_existed = false;
    service.AfterInstall = [&](TService*) {
        platform::registry::RegistryKey reg;
        key_existed = reg.open_key("\\SYSTEM\\CurrentControlSet\\Services\\testsvc", false);
    };
    TServiceApplication app;
    ASSERT_TRUE(app.install_service(service));
    EXPECT_TRUE(key_existed);
    EXPECT_EQ(test::read_file(unit()), platform::unit_text(service, platform::program_path()));
    // An empty string stands in for a missing path, so a failed query also fails the comparison.
    EXPECT_EQ(platform::service_manager::query_binary_path("", "testsvc").value_or(""),
        platform::exec_start_of(platform::program_path()));
    ASSERT_EQ(messages.shown().size(), 1u);
    EXPECT_EQ(messages.shown()[0].text, "Service installed successfully");
    EXPECT_EQ(messages.shown()[0].icon, platform::message_box::Icon::information);

    // A second install finds the unit and touches nothing.
    test::write_file(unit(), "mine");
    bool ran = false;
    service.AfterInstall = [&](TService*) { ran = true; };
    // The second install returns false, AfterInstall does not run, and the error message quotes
    // the display name.
    EXPECT_FALSE(app.install_service(service));
    EXPECT_FALSE(ran);
    EXPECT_EQ(test::read_file(unit()), "mine");
    ASSERT_EQ(messages.shown().size(), 2u);
    EXPECT_EQ(messages.shown()[1].text,
        "Service \"Test Service\" failed to install with error: \"The specified service already exists.\"");
    EXPECT_EQ(messages.shown()[1].icon, platform::message_box::Icon::error);
}

// An exception thrown from AfterInstall makes install_service return false. It removes both the
// unit file and the service key, and the exception's what() text becomes the quoted cause in the
// message.
TEST_F(Framework, AFailingAfterInstallRemovesTheServiceAgain)
{
    Messages messages;
    TestService service;
    service.AfterInstall
        = [](TService*) { throw platform::registry::RegistryError("Failed to set data for 'X'"); };
    TServiceApplication app;
    EXPECT_FALSE(app.install_service(service));
    EXPECT_FALSE(std::filesystem::exists(unit()));
    EXPECT_FALSE(
        platform::registry::RegistryKey().key_exists("SYSTEM\\CurrentControlSet\\Services\\testsvc"));
    ASSERT_EQ(messages.shown().size(), 1u);
    EXPECT_EQ(messages.shown()[0].text,
        "Service \"Test Service\" failed to install with error: \"Failed to set data for 'X'\"");
}

// With -silent, install and uninstall succeed with no messages at all, yet the failure of a second
// uninstall is still shown. AfterUninstall runs only for the uninstall that succeeds.
TEST_F(Framework, SilentSuppressesOnlyTheSuccessMessages)
{
    Messages messages;
    TestService service;
    int after_uninstall = 0;
    service.AfterUninstall = [&](TService*) { ++after_uninstall; };
    auto app = application_for({ "-install", "-silent" });
    ASSERT_TRUE(app.install_service(service));
    ASSERT_TRUE(app.uninstall_service(service));
    EXPECT_FALSE(std::filesystem::exists(unit()));
    EXPECT_EQ(after_uninstall, 1);
    EXPECT_TRUE(messages.shown().empty());

    EXPECT_FALSE(app.uninstall_service(service));
    EXPECT_EQ(after_uninstall, 1);
    ASSERT_EQ(messages.shown().size(), 1u);
    EXPECT_EQ(messages.shown()[0].text,
        "Service \"Test Service\" failed to uninstall with error: "
        "\"The specified service does not exist as an installed service.\"");

    // The mode parsed from the switches does not limit which method may be called: this object
    // installs and then uninstalls. Without -silent, the uninstall success message is shown.
    auto loud = application_for({ "/uninstall" });
    ASSERT_TRUE(loud.install_service(service));
    ASSERT_TRUE(loud.uninstall_service(service));
    // back() is used because the install before it has already added its own success message.
    EXPECT_EQ(messages.shown().back().text, "Service uninstalled successfully");
}

// The run loop driven through Controller from another thread, as the signal loop does.
class RunLoop : public ::testing::Test {
protected:
    // Each handler records its name under m_mutex, since the handlers and the test read m_calls
    // from different threads.
    RunLoop()
    {
        m_service.OnStart = [this](TService*, bool&) { record("start"); };
        m_service.OnStop = [this](TService*, bool&) { record("stop"); };
        m_service.OnPause = [this](TService*, bool&) { record("pause"); };
        m_service.OnContinue = [this](TService*, bool&) { record("continue"); };
    }
    void record(const std::string& what)
    {
        std::lock_guard lock(m_mutex);
        m_calls.push_back(what);
    }
    std::vector<std::string> calls()
    {
        std::lock_guard lock(m_mutex);
        return m_calls;
    }
    std::vector<platform::event_log::Entry> entries() const { return m_log.entries(); }

    // Runs the service; `drive` sends the controls once it runs.
    int run(const std::function<void()>& drive)
    {
        std::thread driver([&] {
            test::wait_until([&] { return m_service.Status() == TCurrentStatus::csRunning; });
            drive();
        });
        TServiceApplication app;
        const int code = app.run_service(m_service);
        // The driver's lambda captures drive and m_service by reference, so it must be joined
        // before this function returns.
        driver.join();
        return code;
    }

    // wait_until may give up; the ASSERT then reports the status that was actually reached.
    void wait_for(TCurrentStatus status)
    {
        test::wait_until([&] { return m_service.Status() == status; });
        ASSERT_EQ(m_service.Status(), status);
    }

    test::LogCapture m_log;
    TestService m_service;
    std::mutex m_mutex; // guards m_calls
    std::vector<std::string> m_calls;
};

// Trace: continue while running is ignored; pause leads to csPaused; a second pause is ignored;
// continue returns to csRunning; interrogate calls no handler; stop ends the loop. The call list
// shows each handler ran exactly once.
TEST_F(RunLoop, PauseOnlyWhenRunningContinueOnlyWhenPaused)
{
    const int code = run([this] {
        m_service.Controller(platform::k_control_continue); // not paused: ignored
        m_service.Controller(platform::k_control_pause);
        wait_for(TCurrentStatus::csPaused);
        m_service.Controller(platform::k_control_pause); // already paused: ignored
        m_service.Controller(platform::k_control_continue);
        wait_for(TCurrentStatus::csRunning);
        m_service.Controller(platform::k_control_interrogate);
        m_service.Controller(platform::k_control_stop);
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(calls(), (std::vector<std::string> { "start", "pause", "continue", "stop" }));
    EXPECT_EQ(m_service.Status(), TCurrentStatus::csStopped);
    // Once stopped the service takes no more controls.
    m_service.Controller(platform::k_control_pause);
}

// With pause and stop disallowed, those controls leave the service running. The 20 ms sleep gives
// the loop time to act on them before the status is read.
TEST_F(RunLoop, WithoutAllowPauseOrAllowStopThoseControlsAreRefused)
{
    m_service.AllowPause = false;
    m_service.AllowStop = false;
    const int code = run([this] {
        m_service.Controller(platform::k_control_pause);
        m_service.Controller(platform::k_control_stop);
        m_service.Controller(platform::k_control_interrogate);
        std::this_thread::sleep_for(20ms);
        EXPECT_EQ(m_service.Status(), TCurrentStatus::csRunning);
        // A shutdown ends the service without its stop handler.
        m_service.Controller(platform::k_control_shutdown);
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(calls(), (std::vector<std::string> { "start" }));
}

// OnPause throws and the first OnStop answers stopped = false, so the service stays running both
// times. Only the thrown failure is logged, as an entry with source testsvc, type 1, category 0
// and id 0. The second stop succeeds.
TEST_F(RunLoop, AHandlerThatRefusesOrFailsKeepsTheState)
{
    bool refuse_stop = true;
    m_service.OnPause = [](TService*, bool&) { throw std::runtime_error("no pause today"); };
    m_service.OnStop = [&](TService*, bool& stopped) {
        record("stop");
        stopped = !refuse_stop;
    };
    const int code = run([&] {
        m_service.Controller(platform::k_control_pause);
        m_service.Controller(platform::k_control_stop);
        // The replacement OnPause records nothing, so the two calls are start and the refused
        // first stop. Waiting for them ensures the refusal has been handled before refuse_stop
        // changes.
        test::wait_until([&] { return calls().size() >= 2; });
        wait_for(TCurrentStatus::csRunning);
        refuse_stop = false;
        m_service.Controller(platform::k_control_stop);
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(calls(), (std::vector<std::string> { "start", "stop", "stop" }));
    const auto logged = entries();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].source, "testsvc");
    EXPECT_EQ(logged[0].message, "Service failed on pause: no pause today");
    EXPECT_EQ(logged[0].event_type, 1u);
    EXPECT_EQ(logged[0].category, 0);
    EXPECT_EQ(logged[0].event_id, 0u);
}

// No driver thread is needed because the service never reaches csRunning. run_service returns 1,
// the status ends as csStopped, and the start failure is logged with its message.
TEST_F(RunLoop, AFailingStartIsLoggedAndTheServiceNeverRuns)
{
    m_service.OnStart = [](TService*, bool&) { throw std::runtime_error("cannot create the worker"); };
    TServiceApplication app;
    EXPECT_EQ(app.run_service(m_service), 1);
    EXPECT_EQ(m_service.Status(), TCurrentStatus::csStopped);
    const auto logged = entries();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].message, "Service failed on start: cannot create the worker");
    EXPECT_EQ(logged[0].event_id, 0u);
    EXPECT_EQ(logged[0].event_type, 1u);
}

} // namespace
