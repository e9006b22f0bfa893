// The chatrelay program from the build as the service manager runs it: a
// folder with the program, its unit and a log, and the process itself.
#pragma once

#include "support/test_support.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace test {

// The program and its unit in `folder`, so that the service finds its
// folder through the unit; the settings and PEM files are the caller's.
inline void prepare_relay_folder(const std::filesystem::path& folder)
{
    std::filesystem::create_directories(folder / "units");
    std::filesystem::create_symlink(
        std::filesystem::path(CHATRELAY_BINARY_DIR) / "relay" / "chatrelay", folder / "chatrelay");
    write_file(folder / "units" / "relayhub.service",
        "[Unit]\nDescription=YrnCRM WhatsApp server\n\n[Service]\nType=notify\nExecStart="
            + (folder / "chatrelay").string() + "\n");
}

// One chatrelay process with its standard error in a file; killed at the end.
class RelayProcess {
public:
    RelayProcess(const std::filesystem::path& folder, const std::filesystem::path& log)
    {
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e)
            env.emplace_back(*e);
        env.push_back("RELAYHUB_UNIT_DIR=" + (folder / "units").string());
        env.push_back("RELAYHUB_REGISTRY_DIR=" + (folder / "registry").string());
        env.emplace_back("RELAYHUB_LOG_STDERR=1");
        env.emplace_back("NOTIFY_SOCKET=");
        std::vector<char*> envp;
        for (auto& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        const std::string program = (folder / "chatrelay").string();
        char* argv[] = { const_cast<char*>(program.c_str()), nullptr };
        if (posix_spawn(&m_pid, program.c_str(), &actions, nullptr, argv, envp.data()) != 0)
            m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    // SIGKILL: the worker ends only after its 60 s watchdog pause, and a
    // test that has seen what it needs does not wait for that; a crash ends
    // the relay the same way.
    ~RelayProcess()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            int status = 0;
            ::waitpid(m_pid, &status, 0);
        }
    }
    RelayProcess(const RelayProcess&) = delete;
    RelayProcess& operator=(const RelayProcess&) = delete;

    bool started() const { return m_pid > 0; }
    void signal(int number) const { ::kill(m_pid, number); }

private:
    pid_t m_pid = -1;
};

} // namespace test
