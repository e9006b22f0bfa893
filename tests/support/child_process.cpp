// A program run by a test in a child process.
#include "support/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

extern char** environ;

namespace test {

// Copies every string of this process's environment.
std::vector<std::string> inherited_environment()
{
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        env.emplace_back(*e);
    return env;
}

ChildProcess::ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
    const std::vector<std::string>& env, const Streams& streams)
{
    std::vector<std::string> words { program.string() };
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    std::vector<char*> envp;
    for (auto& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    // envp points into env_copy and argv into words. Both live until posix_spawn returns.
    std::vector<std::string> env_copy = env;
    for (auto& e : env_copy)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // stdin comes from streams.in; stdout is truncated or created with mode 0600. With no err
    // path, stderr joins stdout.
    posix_spawn_file_actions_addopen(&actions, 0, streams.in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, streams.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (streams.err.empty())
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
    else
        posix_spawn_file_actions_addopen(
            &actions, 2, streams.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    // An empty signal mask, so the child does not inherit signals blocked in the spawning thread.
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    // argv[0] is used as a path, since posix_spawn does not search PATH. On failure m_pid is -1,
    // and wait returns -1.
    if (::posix_spawn(&m_pid, argv[0], &actions, &attr, argv.data(), envp.data()) != 0)
        m_pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
}

ChildProcess::~ChildProcess()
{
    // A child still running is killed and reaped, so no zombie is left behind.
    if (m_pid > 0 && !m_exited) {
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
    }
}

void ChildProcess::signal(int number) const
{
    if (m_pid > 0 && !m_exited)
        ::kill(m_pid, number);
}

bool ChildProcess::pending(int number) const
{
    std::ifstream in("/proc/" + std::to_string(m_pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("ShdPnd:", 0) == 0)
            return (std::stoull(line.substr(7), nullptr, 16) >> (number - 1)) & 1;
    return false;
}

int ChildProcess::wait(std::chrono::milliseconds timeout)
{
    if (m_pid <= 0)
        return -1;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Looks at least once, so that a zero timeout polls.
    while (!m_exited) {
        int status = 0;
        if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_exited = true;
            // A normal exit gives its status. A signal gives 128 plus its number, so SIGKILL gives
            // 137.
            m_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return m_exited ? m_code : -1;
}

int ChildProcess::stop(std::chrono::milliseconds timeout)
{
    signal(SIGTERM);
    // Returns -1 if the child has not exited within the timeout.
    return wait(timeout);
}

} // namespace test
