// A private Firebird server for tests on a free loopback port.
#include "support/firebird_server.h"

#include "support/test_support.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

// The process's environment, which child_environment() copies for a child.
extern char** environ;

namespace test {

namespace {

constexpr const char* k_server_binary = "/usr/sbin/firebird";
constexpr const char* k_firebird_home = "/usr/lib/x86_64-linux-gnu/firebird/3.0";

std::string find_isql()
{
    // Returns the first candidate this process may execute.
    for (const char* candidate : { "/usr/bin/isql-fb", "/usr/bin/isql" })
        if (::access(candidate, X_OK) == 0)
            return candidate;
    throw std::runtime_error("isql-fb not found (package firebird3.0-utils)");
}

// Inodes of the sockets listening on 127.0.0.1:port.
std::set<unsigned long> listening_inodes(int port)
{
    std::set<unsigned long> inodes;
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);
    char wanted[16];
    std::snprintf(wanted, sizeof wanted, "0100007F:%04X", static_cast<unsigned>(port));
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
        unsigned long inode = 0;
        // The inode is the tenth field, and state 0A is a listening socket.
        if (fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout
                >> inode
            && local == wanted && state == "0A")
            inodes.insert(inode);
    }
    return inodes;
}

// Those of them that are the process's own descriptors. A socket listed as
// listening is already one of its owner's descriptors, so the two reads, in
// this order, agree.
std::set<unsigned long> own_inodes(pid_t pid, const std::set<unsigned long>& inodes)
{
    std::set<unsigned long> own;
    // Nothing listens, so the descriptor walk is skipped.
    if (inodes.empty())
        return own;
    // The server may end meanwhile: errors end the walk, they do not throw.
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        std::error_code link_ec;
        auto target = std::filesystem::read_symlink(it->path(), link_ec).string();
        unsigned long inode = 0;
        // A socket descriptor links to "socket:[<inode>]"; other targets fail the sscanf and are
        // skipped.
        if (!link_ec && std::sscanf(target.c_str(), "socket:[%lu]", &inode) == 1 && inodes.count(inode))
            own.insert(inode);
    }
    return own;
}

// Environment of a child: ours, with the given entries replacing their names.
std::vector<std::string> child_environment(const std::vector<std::string>& extra)
{
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        bool replaced = false;
        for (const auto& x : extra)
            if (entry.compare(0, x.find('=') + 1, x, 0, x.find('=') + 1) == 0)
                replaced = true;
        if (!replaced)
            env.push_back(entry);
    }
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

pid_t spawn(const std::string& program, const std::vector<std::string>& args,
    const std::vector<std::string>& env, int output_fd, bool die_with_parent)
{
    // argv and envp are built before fork, so the child only makes system calls between fork and
    // execve.
    std::vector<std::string> argv_strings { program };
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_strings)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    auto env_strings = child_environment(env);
    std::vector<char*> envp;
    for (auto& e : env_strings)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = ::fork();
    if (pid == 0) {
        // The child gets SIGKILL when its parent ends, so a test run that dies leaves no server
        // behind.
        if (die_with_parent)
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        int null_fd = ::open("/dev/null", O_RDWR);
        ::dup2(null_fd, 0);
        ::dup2(output_fd >= 0 ? output_fd : null_fd, 1);
        ::dup2(output_fd >= 0 ? output_fd : null_fd, 2);
        // Signals blocked by the test process must not stay blocked in the server.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execve(program.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    return pid;
}

} // namespace

int run_program(const std::string& program, const std::vector<std::string>& args,
    const std::vector<std::string>& env, std::string* output)
{
    int pipe_fds[2] = { -1, -1 };
    if (::pipe(pipe_fds) != 0)
        return -1;
    pid_t pid = spawn(program, args, env, pipe_fds[1], false);
    ::close(pipe_fds[1]);
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<size_t>(n));
    ::close(pipe_fds[0]);
    // A failed fork is noticed only after the pipe is drained; its read end reached end of file at
    // once.
    if (pid < 0)
        return -1;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid)
        return -1;
    if (output)
        *output = text;
    // A child ended by a signal gives -1, as a failed wait does. `output` is filled only after a
    // successful wait.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool FirebirdServer::available()
{
    return ::access(k_server_binary, X_OK) == 0;
}

FirebirdServer& FirebirdServer::instance()
{
    // Made on the first call. A throw from the constructor leaves it unmade, so the next call
    // tries again.
    static FirebirdServer server;
    return server;
}

FirebirdServer::FirebirdServer()
{
    if (!available())
        throw std::runtime_error(std::string("Firebird server not installed: ") + k_server_binary);
    std::random_device rd;
    // A random folder and password keep concurrent test runs apart.
    m_root = std::filesystem::temp_directory_path() / ("chatrelay-fbserver-" + std::to_string(rd()));
    m_password = "t" + std::to_string(rd() % 1000000000);
    try {
        set_up();
    } catch (...) {
        std::error_code ec;
        // Removes the half-built root before rethrowing.
        std::filesystem::remove_all(m_root, ec);
        throw;
    }
}

void FirebirdServer::set_up()
{
    std::filesystem::create_directories(m_root / "lock");
    std::filesystem::create_directories(m_root / "data");

    // Links the installed engine's files into the private root, which child processes get as
    // FIREBIRD. A link that fails is ignored.
    for (const char* link : { "plugins", "intl", "firebird.msg", "plugins.conf", "UDF" }) {
        std::error_code ec;
        std::filesystem::create_symlink(std::filesystem::path(k_firebird_home) / link, m_root / link, ec);
    }
    std::ofstream aliases(m_root / "databases.conf");
    aliases << "security.db = " << (m_root / "security3.fdb").string()
            << "\n{\n    RemoteAccess = false\n}\n";
    aliases.close();
    // The configuration names our own security database: it must be there
    // before isql runs, or isql would change the system's users.
    m_port = free_port();
    write_configuration();
    create_security_database();
    // Another process may take the free port before the server binds it.
    for (int attempt = 1;; ++attempt) {
        if (attempt > 1) {
            m_port = free_port();
            write_configuration();
        }
        try {
            start();
            return;
        } catch (const std::runtime_error&) {
            if (attempt == 3)
                throw;
        }
    }
}

void FirebirdServer::write_configuration()
{
    std::ofstream conf(m_root / "firebird.conf");
    // IpcName includes the port, so servers of parallel runs on one host use different local IPC
    // names.
    conf << "RemoteServicePort = " << m_port << "\n"
         << "RemoteBindAddress = 127.0.0.1\n"
         << "ServerMode = Super\n"
         << "SecurityDatabase = " << (m_root / "security3.fdb").string() << "\n"
         << "AuthServer = Srp\n"
         << "UserManager = Srp\n"
         << "DatabaseAccess = Full\n"
         << "IpcName = FIREBIRD_TEST_" << m_port
         << "\n"
         // Plain wire, so that the commit-cut proxy can find a commit.
         << "WireCrypt = Disabled\n";
    conf.close();
}

FirebirdServer::~FirebirdServer()
{
    stop();
    std::error_code ec;
    std::filesystem::remove_all(m_root, ec);
}

std::string FirebirdServer::server() const
{
    return host() + "/" + std::to_string(m_port);
}

void FirebirdServer::create_security_database()
{
    auto script = m_root / "security.sql";
    std::ofstream sql(script);
    sql << "CREATE DATABASE '" << (m_root / "security3.fdb").string() << "' USER 'SYSDBA';\n"
        << "CREATE USER SYSDBA PASSWORD '" << m_password << "' USING PLUGIN Srp;\n"
        << "COMMIT;\n";
    sql.close();
    std::string output;
    // isql runs with FIREBIRD set to the root, so it reads this configuration and writes the
    // private security database.
    int rc = run_program(find_isql(), { "-q", "-b", "-i", script.string() },
        { "FIREBIRD=" + m_root.string(), "FIREBIRD_LOCK=" + (m_root / "lock").string() }, &output);
    std::filesystem::remove(script);
    if (rc != 0)
        throw std::runtime_error("cannot create the security database of the test server: " + output);
}

void FirebirdServer::start()
{
    if (m_pid > 0)
        return;
    // The server inherits no output descriptor, and it dies with the test process.
    m_pid = spawn(k_server_binary, {},
        { "FIREBIRD=" + m_root.string(), "FIREBIRD_LOCK=" + (m_root / "lock").string() }, -1, true);
    if (m_pid < 0)
        throw std::runtime_error("cannot start the Firebird server");
    wait_until_listening();
}

void FirebirdServer::wait_until_listening()
{
    // Polls every 20 ms until k_settle_timeout has passed.
    auto deadline = std::chrono::steady_clock::now() + k_settle_timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        // WNOHANG reaps a server that already ended without blocking; resetting m_pid lets start()
        // try again.
        if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_pid = -1;
            throw std::runtime_error("the Firebird server ended at start");
        }
        // Another process listening there, such as another test run that
        // took the same free port first, must not pass for our server; ours
        // then cannot bind the port, and it does not give up by itself.
        const auto listening = listening_inodes(m_port);
        if (!own_inodes(m_pid, listening).empty())
            return;
        if (!listening.empty()) {
            kill();
            throw std::runtime_error("port " + std::to_string(m_port) + " is taken by another process");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill();
    throw std::runtime_error("the Firebird server does not listen on port " + std::to_string(m_port));
}

void FirebirdServer::end(int signal_number)
{
    if (m_pid <= 0)
        return;
    // Taken before the signal, because after the server is reaped its descriptor folder is gone;
    // these inodes are what the final wait watches.
    const auto own = own_inodes(m_pid, listening_inodes(m_port));
    ::kill(m_pid, signal_number);
    // The server now and then sits on a SIGTERM; its databases are scratch.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    int status = 0;
    // waitpid returns 0 while the child runs. After two seconds the server gets SIGKILL and is
    // reaped.
    while (::waitpid(m_pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    m_pid = -1;
    // The port must be free again before a restart binds it.
    wait_until([&] {
        const auto listening = listening_inodes(m_port);
        return std::none_of(
            own.begin(), own.end(), [&](unsigned long inode) { return listening.count(inode); });
    });
}

void FirebirdServer::stop()
{
    // end() calls ::kill by its global name because this member kill() hides it inside the class.
    end(SIGTERM);
}

void FirebirdServer::kill()
{
    end(SIGKILL);
}

} // namespace test
