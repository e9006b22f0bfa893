// The service framework of this port: one service class with the properties
// and events of a Windows service, the command-line switches, installation as
// a systemd unit, and the run loop driven by signals and the notify socket.
//
// Threads in service mode: the main thread blocks the control signals before
// any other thread exists (so every thread inherits the mask) and waits for
// them; it hands each one to Controller(). The service thread runs OnStart,
// then OnStop/OnPause/OnContinue one at a time, in the order of the controls.
// OnDestroy runs on the main thread when the module is destroyed.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace platform {

enum class TServiceType { stWin32, stDevice, stFileSystem };
enum class TStartType { stBoot, stSystem, stAuto, stManual, stDisabled };
enum class TErrorSeverity { esIgnore, esNormal, esSevere, esCritical };
enum class TCurrentStatus {
    csStopped,
    csStartPending,
    csStopPending,
    csRunning,
    csContinuePending,
    csPausePending,
    csPaused
};

// Control codes as the service manager sends them.
inline constexpr std::uint32_t k_control_stop = 1;
inline constexpr std::uint32_t k_control_pause = 2;
inline constexpr std::uint32_t k_control_continue = 3;
inline constexpr std::uint32_t k_control_interrogate = 4;
inline constexpr std::uint32_t k_control_shutdown = 5;

class TService;
using TServiceController = void (*)(std::uint32_t CtrlCode);
using TServiceEvent = std::function<void(TService* Sender)>;
using TStartEvent = std::function<void(TService* Sender, bool& Started)>;
using TStopEvent = std::function<void(TService* Sender, bool& Stopped)>;
using TPauseEvent = std::function<void(TService* Sender, bool& Paused)>;
using TContinueEvent = std::function<void(TService* Sender, bool& Continued)>;

// A failure of installation or uninstallation: the system's reason as text.
class EServiceError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class TService {
public:
    TService();
    virtual ~TService() noexcept;
    TService(const TService&) = delete;
    TService& operator=(const TService&) = delete;

    // Service properties.
    std::string Name; // service name, unit name and log source
    std::string DisplayName; // shown in the framework's messages
    std::string Description; // the unit's Description
    TServiceType ServiceType = TServiceType::stWin32;
    TStartType StartType = TStartType::stAuto;
    TErrorSeverity ErrorSeverity = TErrorSeverity::esNormal;
    bool AllowStop = true;
    bool AllowPause = true;
    bool Interactive = false;
    std::uint32_t WaitHint = 5000;
    std::string ServiceStartName; // empty: the system account
    std::string Password;
    std::vector<std::string> Dependencies;
    std::string LoadGroup;

    // Events; each in-out Boolean comes in true.
    TStartEvent OnStart;
    TStopEvent OnStop;
    TPauseEvent OnPause;
    TContinueEvent OnContinue;
    TServiceEvent AfterInstall;
    TServiceEvent AfterUninstall;
    TServiceEvent OnDestroy;

    // The function the framework hands the control codes to.
    virtual TServiceController GetServiceController() const = 0;

    // Queues a control code for the service thread; ignored when the service
    // is not running under the framework.
    void Controller(std::uint32_t CtrlCode);

    TCurrentStatus Status() const;

    // One entry under the service's name (the framework's own reports use
    // type 1, category 0, event ID 0).
    void LogMessage(const std::string& Message, std::uint32_t EventType = 1, int Category = 0,
        std::uint32_t ID = 0) const;

protected:
    // Fires OnDestroy once; the derived module calls it from its destructor
    // while its handlers are still alive.
    void DoDestroy() noexcept;

private:
    friend class TServiceApplication;

    // Service thread body: start, then the controls until stopped. True when
    // the service started and stopped normally.
    bool run_service();
    void set_status(TCurrentStatus status);
    bool next_control(std::uint32_t& code);
    void enter_service_mode();

    // Guards m_controls, m_accepting and m_status.
    mutable std::mutex m_mutex;
    std::condition_variable m_control_ready;
    std::deque<std::uint32_t> m_controls;
    bool m_accepting = false;
    TCurrentStatus m_status = TCurrentStatus::csStopped;
    bool m_destroyed = false;
};

// The framework's application object: parses the switches, then installs,
// uninstalls or runs the service.
class TServiceApplication {
public:
    enum class Mode { service, install, uninstall };

    // Reads the switches ("/" or "-", any case: INSTALL, UNINSTALL, SILENT).
    // In service mode blocks the control signals in the calling thread: call
    // it first in main, before any thread is created.
    void Initialize(int argc, char** argv);

    Mode mode() const { return m_mode; }
    bool Installing() const { return m_mode != Mode::service; }
    bool Silent() const { return m_silent; }

    // The service to install or run; not owned.
    void SetService(TService* service) { m_service = service; }

    // Installs, uninstalls or runs the service; the program's exit code.
    int Run();

    // The framework's steps, for callers that drive them directly.
    // Each returns true on success and reports its messages itself.
    bool install_service(TService& service);
    bool uninstall_service(TService& service);
    int run_service(TService& service);

private:
    Mode m_mode = Mode::service;
    bool m_silent = false;
    TService* m_service = nullptr;
};

// The one application object of the program.
TServiceApplication& Application();

// The program's own full path (as the kernel has it).
std::string program_path();

// The command line a unit starts for a program path: quoted when it holds a blank.
std::string exec_start_of(const std::string& path);

// The unit file text for a service.
std::string unit_text(const TService& service, const std::string& exe_path);

} // namespace platform
