// The chatrelay program of the build run as the service manager runs it.
#include "support/relay_process.h"

namespace test {

void prepare_relay_folder(const std::filesystem::path& folder)
{
    // create_symlink throws if folder/chatrelay already exists, so a folder is prepared only once.
    std::filesystem::create_directories(folder / "units");
    std::filesystem::create_symlink(
        std::filesystem::path(CHATRELAY_BINARY_DIR) / "relay" / "chatrelay", folder / "chatrelay");
    // ExecStart names the symlink inside the folder, which is how the service finds its folder
    // through the unit.
    write_file(folder / "units" / "relayhub.service",
        "[Unit]\nDescription=YrnCRM WhatsApp server\n\n[Service]\nType=notify\nExecStart="
            + (folder / "chatrelay").string() + "\n");
}

std::vector<std::string> relay_environment(const std::filesystem::path& folder)
{
    // The added entries follow the inherited ones, so an inherited NOTIFY_SOCKET also stays in the
    // list next to the empty one.
    std::vector<std::string> env = inherited_environment();
    env.push_back("RELAYHUB_UNIT_DIR=" + (folder / "units").string());
    env.push_back("RELAYHUB_REGISTRY_DIR=" + (folder / "registry").string());
    env.emplace_back("RELAYHUB_LOG_STDERR=1");
    env.emplace_back("NOTIFY_SOCKET=");
    return env;
}

namespace {

// Standard output and error both into `log`.
ChildProcess::Streams into(const std::filesystem::path& log)
{
    ChildProcess::Streams streams;
    streams.out = log;
    return streams;
}

} // namespace

// It runs the folder's symlink with no arguments and the environment built by relay_environment.
RelayProcess::RelayProcess(const std::filesystem::path& folder, const std::filesystem::path& log)
    : m_child(folder / "chatrelay", {}, relay_environment(folder), into(log))
{
}

} // namespace test
