// A program of the build run by a test in a child process: its standard
// streams in files, its signals unblocked, killed at the end if still running.
#pragma once

#include "support/test_support.h"

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace test {

// This process's environment as "NAME=value" strings, to start a child with it and more.
std::vector<std::string> inherited_environment();

class ChildProcess {
public:
    struct Streams {
        std::filesystem::path in = "/dev/null";
        std::filesystem::path out; // created, or emptied
        std::filesystem::path err; // empty: into `out` with standard output
    };

    // Starts `program` with `args` and exactly the environment `env`. The
    // child starts with no signal blocked: a test thread may have some
    // blocked, and a child inherits the mask of the thread that starts it.
    ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
        const std::vector<std::string>& env, const Streams& streams);
    // SIGKILL and wait, unless it ended already.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return m_pid > 0; }
    void signal(int number) const;
    // Whether a signal sent to the child still waits to be taken.
    bool pending(int number) const;
    // The exit code (128 + the signal when a signal ended it), or -1 when
    // the child did not end in time; a zero timeout looks once.
    int wait(std::chrono::milliseconds timeout = k_settle_timeout);
    // SIGTERM, then the exit code as wait gives it.
    int stop(std::chrono::milliseconds timeout = k_settle_timeout);

private:
    pid_t m_pid = -1;
    bool m_exited = false;
    int m_code = -1; // once m_exited
};

} // namespace test
