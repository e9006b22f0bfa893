// The chatrelay program itself, in a child process: install, run under
// signals with a notify socket as systemd gives one, uninstall.
#include "support/child_process.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <thread>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A datagram socket standing in for systemd's notify socket.
class NotifySocket {
public:
    explicit NotifySocket(const fs::path& path)
        : m_fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0))
    {
        sockaddr_un addr {};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        m_bound = ::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~NotifySocket() { ::close(m_fd); }
    bool bound() const { return m_bound; }
    // Every message received so far, joined by "|".
    const std::string& messages()
    {
        char buffer[4096];
        for (ssize_t n; (n = ::recv(m_fd, buffer, sizeof buffer, 0)) > 0;)
            m_messages += std::string(buffer, static_cast<std::size_t>(n)) + "|";
        return m_messages;
    }

private:
    int m_fd;
    bool m_bound = false;
    std::string m_messages;
};

std::size_t count(const std::string& text, const std::string& what)
{
    std::size_t n = 0;
    for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + what.size()))
        ++n;
    return n;
}

class ChatrelayProcess : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A folder with a blank, so the unit quotes the program.
        fs::create_directories(m_program.parent_path());
        fs::create_directories(m_dir.path() / "units");
        fs::copy_file(fs::path(CHATRELAY_BINARY_DIR) / "relay" / "chatrelay", m_program);
        test::write_file(m_dir.path() / "empty", "");
    }

    std::vector<std::string> env(bool with_notify, bool echo = true) const
    {
        std::vector<std::string> e {
            "PATH=/usr/bin:/bin",
            "RELAYHUB_UNIT_DIR=" + (m_dir.path() / "units").string(),
            "RELAYHUB_REGISTRY_DIR=" + (m_dir.path() / "registry").string(),
        };
        if (echo)
            e.emplace_back("RELAYHUB_LOG_STDERR=1");
        if (with_notify)
            e.push_back("NOTIFY_SOCKET=" + notify_path().string());
        return e;
    }
    fs::path notify_path() const { return m_dir.path() / "notify"; }
    fs::path file(const char* name) const { return m_dir.path() / name; }

    // Waits until the file holds the text.
    bool wait_for(const fs::path& path, const std::string& text) const
    {
        return test::wait_until([&] { return test::read_file(path).find(text) != std::string::npos; });
    }

    int run_to_end(const std::vector<std::string>& args, const fs::path& in)
    {
        test::ChildProcess child(m_program, args, env(false), { in, file("out"), file("err") });
        EXPECT_TRUE(child.started());
        return child.wait();
    }

    test::TempDir m_dir;
    fs::path m_program = m_dir.path() / "my relay" / "chatrelay";
};

constexpr char k_started[] = "relayhub: information [event 3, category 0]: Service has been started\n";
constexpr char k_paused[] = "relayhub: information [event 3, category 0]: Service is being paused\n";
constexpr char k_resumed[] = "relayhub: information [event 3, category 0]: Service is being resumed\n";
constexpr char k_stopped[] = "relayhub: information [event 3, category 0]: Service is being stopped\n";

TEST_F(ChatrelayProcess, InstallRunUnderSignalsAndUninstall)
{
    // Headless install: the settings are asked on the terminal.
    test::write_file(
        file("answers"), "\n/nonexistent/libfbclient.so\nSYSDBA\nmasterkey\n/nonexistent/crm.fdb\n");
    ASSERT_EQ(run_to_end({ "-install", "-silent" }, file("answers")), 0) << test::read_file(file("err"));
    EXPECT_EQ(test::read_file(file("out")).find("Service installed successfully"), std::string::npos);
    const std::string unit = test::read_file(m_dir.path() / "units" / "relayhub.service");
    EXPECT_NE(unit.find("ExecStart=\"" + m_program.string() + "\"\n"), std::string::npos) << unit;
    const std::string ini = test::read_file(m_program.parent_path() / "chatrelay.ini");
    EXPECT_NE(ini.find("Firebird DLL=/nonexistent/libfbclient.so"), std::string::npos) << ini;
    EXPECT_NE(ini.find("Firebird User=SYSDBA"), std::string::npos);

    // A second install fails on standard error, also under SILENT.
    EXPECT_EQ(run_to_end({ "/INSTALL", "/SILENT" }, file("empty")), 1);
    EXPECT_EQ(test::read_file(file("err")),
        "Service \"YrnCRM WA\" failed to install with error: \"The specified service already exists.\"\n");

    {
        NotifySocket notify(notify_path());
        ASSERT_TRUE(notify.bound());
        test::ChildProcess service(m_program, {}, env(true), { file("empty"), file("out"), file("err") });
        ASSERT_TRUE(service.started());
        ASSERT_TRUE(wait_for(file("err"), k_started));
        EXPECT_TRUE(test::wait_until([&] { return notify.messages().find("READY=1") != std::string::npos; }));
        EXPECT_NE(notify.messages().find("READY=1\nSTATUS=Running|"), std::string::npos) << notify.messages();

        // Signals pending together are taken in number order, not in the
        // order sent: each one that changes nothing is taken before the next is sent.
        service.signal(SIGUSR2); // not paused: no effect
        ASSERT_TRUE(test::wait_until([&] { return !service.pending(SIGUSR2); }));
        service.signal(SIGUSR1);
        ASSERT_TRUE(wait_for(file("err"), k_paused));
        service.signal(SIGUSR1); // already paused: no effect
        ASSERT_TRUE(test::wait_until([&] { return !service.pending(SIGUSR1); }));
        service.signal(SIGUSR2);
        ASSERT_TRUE(wait_for(file("err"), k_resumed));
        service.signal(SIGTERM);
        // Stopped is reported at once; the process itself may wait for the
        // worker's watchdog sleep, which this test does not sit out.
        ASSERT_TRUE(wait_for(file("err"), k_stopped));
        EXPECT_TRUE(
            test::wait_until([&] { return notify.messages().find("STOPPING=1") != std::string::npos; }));

        const std::string log = test::read_file(file("err"));
        EXPECT_EQ(count(log, k_started), 1u);
        EXPECT_EQ(count(log, k_paused), 1u) << log;
        EXPECT_EQ(count(log, k_resumed), 1u);
        EXPECT_EQ(count(log, k_stopped), 1u);
        EXPECT_LT(log.find(k_paused), log.find(k_resumed));
        EXPECT_LT(log.find(k_resumed), log.find(k_stopped));
        const std::string& states = notify.messages();
        EXPECT_NE(states.find("STATUS=Paused|"), std::string::npos) << states;
        EXPECT_NE(states.find("STOPPING=1"), std::string::npos) << states;
        EXPECT_LT(states.find("STATUS=Paused|"), states.find("STOPPING=1"));
    }

    // Without a display the success message goes to standard output.
    EXPECT_EQ(run_to_end({ "-Uninstall" }, file("empty")), 0);
    EXPECT_EQ(test::read_file(file("out")), "Service uninstalled successfully\n");
    EXPECT_FALSE(fs::exists(m_dir.path() / "units" / "relayhub.service"));
    EXPECT_FALSE(fs::exists(m_dir.path() / "registry" / "keys" / "SYSTEM" / "keys" / "CurrentControlSet"
        / "keys" / "Services" / "keys" / "relayhub"));
    EXPECT_EQ(run_to_end({ "-uninstall" }, file("empty")), 1);
    EXPECT_EQ(test::read_file(file("err")),
        "Service \"YrnCRM WA\" failed to uninstall with error: "
        "\"The specified service does not exist as an installed service.\"\n");
}

// Outside a terminal and without a journal (a container, a chroot, another
// supervisor), the log is what standard error holds.
TEST_F(ChatrelayProcess, WithoutAJournalOrATerminalTheLogGoesToStandardError)
{
    fs::path program = m_program;
    std::vector<std::string> args;
    if (fs::exists("/run/systemd/journal/socket")) {
        // This machine has a journal: the service runs where it cannot see it.
        program = "/usr/bin/unshare";
        args = { "--mount" };
        if (::geteuid() != 0)
            args.emplace_back("--map-root-user");
        args.insert(args.end(),
            { "/bin/sh", "-c", "mount -t tmpfs tmpfs /run/systemd/journal && exec \"$0\"",
                m_program.string() });
    }
    test::ChildProcess service(program, args, env(false, false), { file("empty"), file("out"), file("err") });
    ASSERT_TRUE(service.started());
    if (!wait_for(file("err"), k_started)) {
        if (program != m_program && service.wait(1s) != -1)
            GTEST_SKIP() << "the journal cannot be hidden here: " << test::read_file(file("err"));
        FAIL() << test::read_file(file("err"));
    }
    // The worker's entries too, from a thread of its own.
    EXPECT_TRUE(wait_for(
        file("err"), "relayhub: information [event 3, category 0]: Yrn CRM WhatsApp service is executed\n"));
    service.signal(SIGTERM);
    ASSERT_TRUE(wait_for(file("err"), k_stopped));

    const std::string log = test::read_file(file("err"));
    EXPECT_EQ(log.rfind("relayhub: the journal cannot be used (", 0), 0u) << log;
    EXPECT_EQ(count(log, "the journal cannot be used"), 1u) << log;
    EXPECT_EQ(count(log, k_started), 1u) << log;
    EXPECT_EQ(count(log, k_stopped), 1u) << log;
}

TEST_F(ChatrelayProcess, WithoutAUnitTheServiceStillStartsAndSigintStopsIt)
{
    test::ChildProcess service(m_program, {}, env(false), { file("empty"), file("out"), file("err") });
    ASSERT_TRUE(service.started());
    ASSERT_TRUE(wait_for(file("err"), k_started));
    service.signal(SIGINT);
    // At most the worker's watchdog sleep after the stop.
    EXPECT_EQ(service.wait(60s + test::k_settle_timeout), 0);
    EXPECT_EQ(count(test::read_file(file("err")), k_stopped), 1u);
}

} // namespace
