// The service framework on systemd: switches, installation, signals and the service thread.
#include "platform/os/service_framework.h"

#include "platform/os/event_log.h"
#include "platform/os/message_box.h"
#include "platform/os/registry.h"
#include "platform/os/service_manager.h"
#include "util/fd.h"
#include "util/text.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <thread>

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <systemd/sd-daemon.h>

namespace platform {
namespace {

// Service records live below this prefix; the leading "\" makes open_key resolve from the registry
// root, so a Name of "Relay" gives the key SYSTEM\CurrentControlSet\Services\Relay.
constexpr char k_services_key[] = "\\SYSTEM\\CurrentControlSet\\Services\\";

// The signals the service is controlled by; SIGHUP (a closed terminal) stops it too.
sigset_t control_signals()
{
    // The set starts empty so that only the listed signals are in it; the same set is both blocked
    // and read through the signalfd, so the two always match.
    sigset_t set;
    sigemptyset(&set);
    for (int sig : { SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGUSR2 })
        sigaddset(&set, sig);
    return set;
}

// SIGUSR1 pauses and SIGUSR2 continues; SIGTERM, SIGINT and SIGHUP all become a stop, never a
// shutdown, so OnStop runs for them.
std::uint32_t control_of_signal(int sig)
{
    switch (sig) {
    case SIGUSR1:
        return k_control_pause;
    case SIGUSR2:
        return k_control_continue;
    default:
        return k_control_stop;
    }
}

// One leading "/" or "-" followed by the name in any case matches, so "-install" and "/INSTALL"
// both count; a null or plain argument never does.
bool is_switch(const char* arg, const char* name)
{
    if (!arg || (arg[0] != '/' && arg[0] != '-'))
        return false;
    return util::iequals(arg + 1, name);
}

// Names the control in run_handler's failure messages; codes without a name of their own read as
// "execute".
std::string action_name(std::uint32_t code)
{
    switch (code) {
    case k_control_stop:
        return "stop";
    case k_control_pause:
        return "pause";
    case k_control_continue:
        return "continue";
    case k_control_interrogate:
        return "interrogate";
    case k_control_shutdown:
        return "shutdown";
    default:
        return "execute";
    }
}

// Text for systemd's STATUS= field; csStopped and any status not listed read "Stopped".
std::string status_text(TCurrentStatus status)
{
    switch (status) {
    case TCurrentStatus::csStartPending:
        return "Starting";
    case TCurrentStatus::csRunning:
        return "Running";
    case TCurrentStatus::csPausePending:
        return "Pausing";
    case TCurrentStatus::csPaused:
        return "Paused";
    case TCurrentStatus::csContinuePending:
        return "Resuming";
    case TCurrentStatus::csStopPending:
        return "Stopping";
    default:
        return "Stopped";
    }
}

// Source name for the framework's own log entries; program_path throws when /proc/self/exe cannot
// be read, and then a fixed name is used.
std::string program_file_name()
{
    try {
        return std::filesystem::path(program_path()).filename().string();
    } catch (...) {
        return "chatrelay";
    }
}

// Reports of the framework itself before or outside a service.
void log_program_failure(const std::string& text) noexcept
{
    // Reporting must not throw, because the caller may already be inside a catch block.
    try {
        event_log::report({ program_file_name(), text, event_log::k_type_error, 0, 0 });
    } catch (...) {
    }
}

// Turns an errno into the installer's message text: EEXIST from the unit's exclusive create reads
// as "already exists", ENOENT as the caller's text, anything else as the system's own message.
std::string reason_of(const std::system_error& e, const char* not_found_text)
{
    if (e.code() == std::errc::file_exists)
        return "The specified service already exists.";
    if (e.code() == std::errc::no_such_file_or_directory)
        return not_found_text;
    return e.code().message();
}

// For example, ("install", "Relay", "Permission denied") gives: Service "Relay" failed to install
// with error: "Permission denied".
std::string failure_message(const char* action, const std::string& display_name, const std::string& reason)
{
    return "Service \"" + display_name + "\" failed to " + action + " with error: \"" + reason + "\"";
}

// Runs a handler; its failure is logged under the action's name and counts as refusal.
template <typename Handler>
bool run_handler(TService& service, const Handler& handler, const std::string& action)
{
    // The in-out flag comes in true, so a missing handler, or one that never sets it, counts as
    // success.
    bool result = true;
    if (!handler)
        return result;
    try {
        handler(&service, result);
    } catch (const std::exception& e) {
        service.LogMessage("Service failed on " + action + ": " + e.what());
        return false;
    } catch (...) {
        service.LogMessage("Service failed on " + action + ": unknown failure");
        return false;
    }
    return result;
}

} // namespace

// /proc/self/exe links to the running executable, so the full path is known even when the program
// was started through a relative path or a PATH search.
std::string program_path()
{
    return std::filesystem::read_symlink("/proc/self/exe").string();
}

// Only a blank causes quoting: "/opt/my app/relay" becomes "\"/opt/my app/relay\"", while
// "/usr/bin/relay" stays bare.
std::string exec_start_of(const std::string& path)
{
    if (path.find(' ') == std::string::npos)
        return path;
    return "\"" + path + "\"";
}

std::string unit_text(const TService& service, const std::string& exe_path)
{
    // Type=notify makes systemd wait for the READY=1 that set_status sends on csRunning before it
    // counts the start as done.
    std::string text = "[Unit]\nDescription=" + service.Description + "\n\n";
    // The journal's default rate limit drops entries of a busy service, and
    // the relay writes one per payload and one per stored message.
    text += "[Service]\nType=notify\nNotifyAccess=main\nExecStart=" + exec_start_of(exe_path)
        + "\nRestart=on-failure\nLogRateLimitIntervalSec=0\n";
    // Only an auto start adds [Install], which gives "systemctl enable" a target to link the unit
    // into; any other start type yields a unit that is started by hand.
    if (service.StartType == TStartType::stAuto)
        text += "\n[Install]\nWantedBy=multi-user.target\n";
    return text;
}

TService::TService() = default;

TService::~TService() noexcept = default;

void TService::DoDestroy() noexcept
{
    // The flag makes repeated calls fire OnDestroy only once; because the method is noexcept, a
    // handler's exception is swallowed.
    if (m_destroyed)
        return;
    m_destroyed = true;
    try {
        if (OnDestroy)
            OnDestroy(this);
    } catch (...) {
    }
}

// Codes that arrive before enter_service_mode or after the service has stopped are dropped under
// the lock; the wait is signalled after the lock is released.
void TService::Controller(std::uint32_t CtrlCode)
{
    {
        std::lock_guard lock(m_mutex);
        if (!m_accepting)
            return;
        m_controls.push_back(CtrlCode);
    }
    m_control_ready.notify_one();
}

TCurrentStatus TService::Status() const
{
    std::lock_guard lock(m_mutex);
    return m_status;
}

void TService::LogMessage(
    const std::string& Message, std::uint32_t EventType, int Category, std::uint32_t ID) const
{
    event_log::report({ Name, Message, EventType, Category, ID });
}

// Stored under the lock for Status(), then sent to systemd outside it. For csRunning the message
// is "READY=1\nSTATUS=Running"; for csStopPending, STOPPING=1 comes first.
void TService::set_status(TCurrentStatus status)
{
    {
        std::lock_guard lock(m_mutex);
        m_status = status;
    }
    std::string state = "STATUS=" + status_text(status);
    if (status == TCurrentStatus::csRunning)
        state = "READY=1\n" + state;
    else if (status == TCurrentStatus::csStopPending)
        state = "STOPPING=1\n" + state;
    // A no-op unless systemd gave us a notify socket.
    ::sd_notify(0, state.c_str());
}

// Clearing the queue first drops codes left over from an earlier run before new ones are accepted.
void TService::enter_service_mode()
{
    std::lock_guard lock(m_mutex);
    m_controls.clear();
    m_accepting = true;
}

// Blocks until Controller has queued a code, then hands the codes out in the order they arrived.
bool TService::next_control(std::uint32_t& code)
{
    std::unique_lock lock(m_mutex);
    m_control_ready.wait(lock, [this] { return !m_controls.empty(); });
    code = m_controls.front();
    m_controls.pop_front();
    return true;
}

// The status goes from StartPending to Running, then this thread handles each queued code in turn
// until a stop or a shutdown returns.
bool TService::run_service()
{
    set_status(TCurrentStatus::csStartPending);
    // A start handler that fails or refuses turns off the queue and sets csStopped directly,
    // without sending READY=1; the program then exits with code 1.
    if (!run_handler(*this, OnStart, "start")) {
        std::lock_guard lock(m_mutex);
        m_accepting = false;
        m_status = TCurrentStatus::csStopped;
        return false;
    }
    set_status(TCurrentStatus::csRunning);

    for (;;) {
        std::uint32_t code = 0;
        next_control(code);
        // Read before the code is handled, so that a refused stop can restore this status and
        // pause or continue can check it.
        const TCurrentStatus status = Status();
        switch (code) {
        case k_control_stop:
        case k_control_shutdown: {
            // With AllowStop false, a stop is ignored, but a shutdown, such as the one sent when
            // the signal loop fails, still ends the service.
            if (code == k_control_stop && !AllowStop)
                break;
            set_status(TCurrentStatus::csStopPending);
            // A shutdown ends the service without its stop handler; a stop
            // handler's failure still stops, or the service could not be stopped at all.
            bool stopped = true;
            if (code == k_control_stop && OnStop) {
                try {
                    OnStop(this, stopped);
                } catch (const std::exception& e) {
                    LogMessage("Service failed on stop: " + std::string(e.what()));
                    stopped = true;
                } catch (...) {
                    LogMessage("Service failed on stop: unknown failure");
                    stopped = true;
                }
            }
            // Acceptance is turned off and the queue cleared under the lock, so signals that
            // arrive later are dropped instead of waiting for a thread that has already left.
            if (stopped) {
                std::lock_guard lock(m_mutex);
                m_accepting = false;
                m_controls.clear();
                m_status = TCurrentStatus::csStopped;
                return true;
            }
            // A stop handler that sets Stopped to false keeps the service running; the status from
            // before the stop, for example csPaused, is reported again.
            set_status(status);
            break;
        }
        case k_control_pause:
            // A pause applies only while running, so a SIGUSR1 during a pending state or while
            // paused is ignored; if OnPause fails or refuses, the status goes back to csRunning.
            if (!AllowPause || status != TCurrentStatus::csRunning)
                break;
            set_status(TCurrentStatus::csPausePending);
            set_status(run_handler(*this, OnPause, action_name(code)) ? TCurrentStatus::csPaused
                                                                      : TCurrentStatus::csRunning);
            break;
        case k_control_continue:
            // A continue applies only while paused; if OnContinue refuses or fails, the service
            // stays paused.
            if (!AllowPause || status != TCurrentStatus::csPaused)
                break;
            set_status(TCurrentStatus::csContinuePending);
            set_status(run_handler(*this, OnContinue, action_name(code)) ? TCurrentStatus::csRunning
                                                                         : TCurrentStatus::csPaused);
            break;
        case k_control_interrogate:
            // Interrogate changes nothing; it only re-sends the current status to systemd.
            set_status(status);
            break;
        default:
            break;
        }
    }
}

TServiceApplication& Application()
{
    // A function-local static is built on first use, and C++ makes that initialization
    // thread-safe.
    static TServiceApplication application;
    return application;
}

void TServiceApplication::Initialize(int argc, char** argv)
{
    bool install = false;
    bool uninstall = false;
    // Switches may appear anywhere among the arguments; when both INSTALL and UNINSTALL are given,
    // install wins.
    for (int i = 1; i < argc; ++i) {
        install = install || is_switch(argv[i], "INSTALL");
        uninstall = uninstall || is_switch(argv[i], "UNINSTALL");
        m_silent = m_silent || is_switch(argv[i], "SILENT");
    }
    m_mode = install ? Mode::install : uninstall ? Mode::uninstall : Mode::service;
    if (m_mode != Mode::service)
        return;
    // Blocked here, before any thread exists, every thread inherits the mask,
    // and the signals wait for the main loop whatever handlers a library installs.
    const sigset_t set = control_signals();
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // A peer that closes its connection must not end the service.
    std::signal(SIGPIPE, SIG_IGN);
}

int TServiceApplication::Run()
{
    // Without a service, every mode ends with exit code 1.
    if (!m_service)
        return 1;
    switch (m_mode) {
    case Mode::install:
        return install_service(*m_service) ? 0 : 1;
    case Mode::uninstall:
        return uninstall_service(*m_service) ? 0 : 1;
    default:
        return run_service(*m_service);
    }
}

bool TServiceApplication::install_service(TService& service)
{
    using service_manager::systemd_manages_unit_folder;
    const std::string service_key = k_services_key + service.Name;
    try {
        try {
            // create_unit throws std::system_error; it is rewritten as EServiceError so that the
            // outer handler shows a readable reason.
            service_manager::create_unit(service.Name, unit_text(service, program_path()));
        } catch (const std::system_error& e) {
            throw EServiceError(reason_of(e, e.code().message().c_str()));
        }
        try {
            // The service manager's own record of the service, where the description goes.
            registry::RegistryKey key;
            // substr(1) removes the leading delimiter from the key as shown in the message.
            if (!key.open_key(service_key, true))
                throw EServiceError("Cannot create the registry key \"" + service_key.substr(1) + "\" in "
                    + registry::root_folder().string());
            if (service.AfterInstall)
                service.AfterInstall(&service);
        } catch (...) {
            // If the registry step or AfterInstall fails, the unit file and the key are removed,
            // with their errors ignored, before rethrowing; failures in the systemctl steps below
            // do not undo the install.
            std::error_code ec;
            std::filesystem::remove(service_manager::unit_path(service.Name), ec);
            registry::RegistryKey().delete_key(service_key);
            throw;
        }
        // systemctl runs only when the unit folder is systemd's own and systemd is running;
        // daemon-reload makes systemd read the new file before enable links it.
        if (systemd_manages_unit_folder()) {
            service_manager::run_systemctl({ "daemon-reload" });
            service_manager::run_systemctl({ "enable", service.Name + ".service" });
        }
    } catch (const std::exception& e) {
        message_box::show(
            message_box::Icon::error, failure_message("install", service.DisplayName, e.what()));
        return false;
    }
    // SILENT suppresses only the success message; failures are always shown.
    if (!m_silent)
        message_box::show(message_box::Icon::information, "Service installed successfully");
    return true;
}

bool TServiceApplication::uninstall_service(TService& service)
{
    using service_manager::systemd_manages_unit_folder;
    try {
        std::error_code ec;
        // Checked first, so a missing unit gives the service manager's message before systemctl
        // disable runs.
        if (!std::filesystem::exists(service_manager::unit_path(service.Name), ec))
            throw EServiceError("The specified service does not exist as an installed service.");
        const bool systemd = systemd_manages_unit_folder();
        // Disable runs while the file still exists, because systemctl needs the unit to remove its
        // links; daemon-reload afterwards makes systemd forget the unit.
        if (systemd)
            service_manager::run_systemctl({ "disable", service.Name + ".service" });
        try {
            service_manager::delete_unit(service.Name);
        } catch (const std::system_error& e) {
            throw EServiceError(
                reason_of(e, "The specified service does not exist as an installed service."));
        }
        if (systemd)
            service_manager::run_systemctl({ "daemon-reload" });
        // Runs only after the unit is gone; the registry key is not deleted by this method.
        if (service.AfterUninstall)
            service.AfterUninstall(&service);
    } catch (const std::exception& e) {
        message_box::show(
            message_box::Icon::error, failure_message("uninstall", service.DisplayName, e.what()));
        return false;
    }
    if (!m_silent)
        message_box::show(message_box::Icon::information, "Service uninstalled successfully");
    return true;
}

int TServiceApplication::run_service(TService& service)
{
    // The same set that Initialize blocks; blocking it again here is harmless.
    const sigset_t set = control_signals();
    // Callers that skipped Initialize still get the signals through the loop.
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // signalfd turns the blocked signals into readable records, so a single poll can wait on them
    // and on the eventfd that the service thread writes when it ends.
    const util::Fd signals(::signalfd(-1, &set, SFD_CLOEXEC));
    const util::Fd done(::eventfd(0, EFD_CLOEXEC));
    if (!signals || !done) {
        log_program_failure(std::strerror(errno));
        return 1;
    }

    // Acceptance starts before the thread does, so signals that arrive during OnStart wait in the
    // queue until OnStart returns.
    service.enter_service_mode();
    bool ok = false;
    // ok is written on the service thread and read only after join, which orders the two accesses.
    std::thread service_thread([&] {
        ok = service.run_service();
        const std::uint64_t one = 1;
        // Adding one to the eventfd wakes the poll below; the write's result is not used.
        [[maybe_unused]] auto n = ::write(done.get(), &one, sizeof one);
    });

    try {
        pollfd fds[2] = { { signals.get(), POLLIN, 0 }, { done.get(), POLLIN, 0 } };
        for (;;) {
            // EINTR retries the wait; any other poll error leaves the loop through the catch.
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR)
                    continue;
                throw std::system_error(errno, std::generic_category(), "poll");
            }
            // The eventfd is checked first, so once the service has ended, pending signals are no
            // longer forwarded.
            if (fds[1].revents & POLLIN)
                break;
            if (fds[0].revents & POLLIN) {
                signalfd_siginfo info {};
                // Only a complete siginfo record is forwarded; a short read is skipped.
                if (::read(signals.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info))
                    service.Controller(control_of_signal(static_cast<int>(info.ssi_signo)));
            }
        }
    } catch (const std::exception& e) {
        log_program_failure(e.what());
        // Without its loop the service cannot be controlled: stop it.
        service.Controller(k_control_shutdown);
    }
    // join also waits for a long OnStop; the exit code is 0 only when the service started and then
    // stopped normally.
    service_thread.join();
    return ok ? 0 : 1;
}

} // namespace platform
