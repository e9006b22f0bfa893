// The chatrelay program from the build as the service manager runs it: a
// folder with the program and its unit, and the process itself.
#pragma once

#include "support/child_process.h"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

namespace test {

// The program and its unit in `folder`, so that the service finds its
// folder through the unit; the settings and PEM files are the caller's.
void prepare_relay_folder(const std::filesystem::path& folder);

// This process's environment, with the service's unit and registry folders
// in `folder`, its log echoed to standard error and no notify socket.
std::vector<std::string> relay_environment(const std::filesystem::path& folder);

// One chatrelay process of a prepared folder, standard output and error in
// `log`. The end kills it (SIGKILL): the worker ends only after its 60 s
// watchdog pause, and a test that has seen what it needs does not wait for
// that; a crash ends the relay the same way.
class RelayProcess {
public:
    RelayProcess(const std::filesystem::path& folder, const std::filesystem::path& log);

    bool started() const { return m_child.started(); }
    void signal(int number) const { m_child.signal(number); }
    // The exit code as ChildProcess::wait gives it.
    int wait(std::chrono::milliseconds timeout) { return m_child.wait(timeout); }

private:
    ChildProcess m_child;
};

} // namespace test
