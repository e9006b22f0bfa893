// A real Firebird server for tests: firebird3.0-server started without
// systemd on 127.0.0.1 on a free port, with its own configuration, lock
// folder and security database, and SYSDBA's password set by the harness.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <sys/types.h>

namespace test {

class FirebirdServer {
public:
    // The one server of the test process, started at the first call. Throws
    // std::runtime_error when it cannot be started. Call it from the main
    // thread: the server is killed when the thread that started it ends.
    static FirebirdServer& instance();
    // Whether the server binary is installed.
    static bool available();

    ~FirebirdServer();
    FirebirdServer(const FirebirdServer&) = delete;
    FirebirdServer& operator=(const FirebirdServer&) = delete;

    // "127.0.0.1/<port>", for TUniConnection::Server.
    std::string server() const;
    std::string host() const { return "127.0.0.1"; }
    int port() const { return m_port; }
    std::string user() const { return "SYSDBA"; }
    std::string password() const { return m_password; }
    // A folder where the server may create and open databases.
    std::filesystem::path data_folder() const { return m_root / "data"; }

    bool running() const { return m_pid > 0; }
    // Starts again on the same port with the same users; no-op when running.
    void start();
    // Graceful stop (SIGTERM, then SIGKILL after two seconds); idempotent.
    void stop();
    // Ends the server at once, as a crash would; idempotent.
    void kill();

private:
    FirebirdServer();
    void set_up();
    void write_configuration();
    void create_security_database();
    void wait_until_listening();
    void end(int signal_number);

    std::filesystem::path m_root;
    int m_port = 0;
    std::string m_password;
    pid_t m_pid = -1;
};

// Runs `program` with `args`, the extra environment entries `env` ("NAME=value")
// and stdin from /dev/null; returns its exit status, or -1 when it cannot run.
int run_program(const std::string& program, const std::vector<std::string>& args,
    const std::vector<std::string>& env, std::string* output = nullptr);

} // namespace test
