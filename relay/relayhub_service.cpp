// The relay's service module: worker life cycle, installation steps, the log entry point.
#include "relay/relayhub_service.h"

#include "common/helpers.h"
#include "platform/os/event_log.h"
#include "platform/os/registry.h"
#include "relay/settings_prompt.h"
#include "relay/yrn_wa_thread.h"

#include <algorithm>
#include <filesystem>
#include <iostream>

#include <unistd.h>

// Set by the Trelayhub constructor and cleared by its destructor only while it still points at
// that instance; ServiceController reads it to route control codes.
Trelayhub* relayhub = nullptr;
// The one worker: created by ServiceStart, paused and resumed through SetThreadRunning, asked to
// end by ServiceStop, and deleted by ServiceDestroy, which clears this pointer first.
TYRNWAThread* WAThread = nullptr;

namespace {

constexpr char k_service_key[] = "\\SYSTEM\\CurrentControlSet\\Services\\";
constexpr char k_event_source_key[] = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\relayhub";
constexpr char k_description[] = "YrnCRM WhatsApp server";
constexpr char k_message_file[] = "yrneventmsg.dll";

// A plain function handed to the framework through GetServiceController; it forwards each control
// code to the global instance and drops the code while there is none, before construction or after
// destruction.
void ServiceController(std::uint32_t CtrlCode)
{
    if (relayhub)
        relayhub->Controller(CtrlCode);
}

} // namespace

std::string ExtractServiceFileDir(const std::string& path)
{
    // Only '/' counts as a delimiter here; a path without one gives an empty string.
    const auto last = path.rfind('/');
    if (last == std::string::npos)
        return {};
    // A root keeps its delimiter, and so does a delimiter that follows another.
    const bool keep = last == 0 || path[last - 1] == '/';
    // For example "/opt/relay/relayhub" gives "/opt/relay", "/x" gives "/" because last is 0, and
    // "a//b" gives "a//" because the second '/' follows the first.
    return path.substr(0, keep ? last + 1 : last);
}

void ComputeDocumentFolder()
{
    // Each step writes into DocumentFolder before the next one runs, so an exception leaves
    // whatever the last finished step stored, and nothing is reported.
    try {
        DocumentFolder = GetServiceExePath("", "relayhub");
        DocumentFolder = ExtractServiceFileDir(DocumentFolder);
        DocumentFolder = FixPathDelimiter(DocumentFolder, 0);
        std::string unquoted = DocumentFolder;
        // Every double quote is removed, wherever it stands, not only a pair around the path.
        unquoted.erase(std::remove(unquoted.begin(), unquoted.end(), '"'), unquoted.end());
        DocumentFolder = std::move(unquoted);
    } catch (...) {
    }
}

Trelayhub::Trelayhub()
{
    // Name also forms the service's registry key in ServiceAfterInstall and ServiceAfterUninstall,
    // so changing it moves that key.
    Name = "relayhub";
    DisplayName = "YrnCRM WA";
    Description = k_description;
    ServiceType = platform::TServiceType::stWin32;
    StartType = platform::TStartType::stAuto;
    ErrorSeverity = platform::TErrorSeverity::esNormal;
    AllowStop = true;
    AllowPause = true;
    Interactive = false;
    WaitHint = 5000;

    // Each framework callback forwards to the member handler of this instance, so the object must
    // outlive the framework's use of these handlers.
    OnStart = [this](TService* s, bool& b) { ServiceStart(s, b); };
    OnStop = [this](TService* s, bool& b) { ServiceStop(s, b); };
    OnPause = [this](TService* s, bool& b) { ServicePause(s, b); };
    OnContinue = [this](TService* s, bool& b) { ServiceContinue(s, b); };
    AfterInstall = [this](TService* s) { ServiceAfterInstall(s); };
    AfterUninstall = [this](TService* s) { ServiceAfterUninstall(s); };
    OnDestroy = [this](TService* s) { ServiceDestroy(s); };

    // The last instance constructed takes the global; the destructor clears it only if it is still
    // this one.
    relayhub = this;
}

Trelayhub::~Trelayhub() noexcept
{
    // The global is cleared only after DoDestroy returns, so control codes can still reach this
    // instance while it is torn down.
    DoDestroy();
    if (relayhub == this)
        relayhub = nullptr;
}

platform::TServiceController Trelayhub::GetServiceController() const
{
    return &ServiceController;
}

void Trelayhub::WriteLogMessage(const std::string& aMessage, std::uint32_t aEventType, int aCategory)
{
    // Every entry of the service's own code has category 0 and event ID 3.
    platform::event_log::report({ "relayhub", aMessage, aEventType, 0, 3 });
}

LogFunction Trelayhub::worker_log()
{
    // Captures this instance by pointer, so the returned function must not outlive it; the event
    // type is passed through unchanged.
    return [this](const std::string& text, std::uint32_t type) { WriteLogMessage(text, type, 2); };
}

void Trelayhub::ShowSettingsDialog()
{
    // A set run_settings_dialog takes precedence; the terminal prompt runs only when none is set,
    // and its result is ignored.
    if (run_settings_dialog) {
        run_settings_dialog();
        return;
    }
    AskSettingsInTerminal(std::cin, std::cout, std::cerr, STDIN_FILENO);
}

void Trelayhub::RegisterEventLogSource()
{
    // When the event source key does not open, registration is skipped without a report.
    platform::registry::RegistryKey reg;
    if (!reg.open_key(k_event_source_key, true))
        return;
    // The message file is looked for in the folder of the running program, not in DocumentFolder.
    const std::string folder
        = FixPathDelimiter(std::filesystem::path(platform::program_path()).parent_path().string(), 0);
    reg.write_string("EventMessageFile", folder + k_message_file);
    reg.write_string("CategoryMessageFile", folder + k_message_file);
    reg.write_integer("TypesSupported", 7);
    reg.write_integer("CategoryCount", 2);
    reg.close_key();
}

void Trelayhub::ServiceAfterInstall(platform::TService* Sender)
{
    platform::registry::RegistryKey reg;
    // When the service's key does not open, only the description is skipped; the remaining
    // installation steps still run.
    if (reg.open_key(k_service_key + Name, false)) {
        reg.write_string("Description", k_description);
        reg.close_key();
    }
    RegisterEventLogSource();
    // DocumentFolder is computed before the settings are asked, since the settings file lives in
    // the service's folder.
    ComputeDocumentFolder();
    ShowSettingsDialog();
}

void Trelayhub::ServiceAfterUninstall(platform::TService* Sender)
{
    platform::registry::RegistryKey reg;
    // Both deletions are attempted whatever the first one's outcome.
    reg.delete_key(k_service_key + Name);
    reg.delete_key(k_event_source_key);
}

void Trelayhub::ServiceStart(platform::TService* Sender, bool& Started)
{
    WriteLogMessage("Service has been started", platform::event_log::k_type_information, 2);
    // Recomputed on every start, so the worker gets the folder as the service manager holds it at
    // that moment.
    ComputeDocumentFolder();
    WAThread = new TYRNWAThread(DocumentFolder, worker_log());
    Started = true;
}

void Trelayhub::ServiceStop(platform::TService* Sender, bool& Stopped)
{
    WriteLogMessage("Service is being stopped", platform::event_log::k_type_information, 2);
    // Only asks the worker to end; the object stays in WAThread until ServiceDestroy deletes it.
    if (WAThread)
        WAThread->Terminate();
    Stopped = true;
}

void Trelayhub::ServicePause(platform::TService* Sender, bool& Paused)
{
    WriteLogMessage("Service is being paused", platform::event_log::k_type_information, 2);
    // Pause and continue toggle the worker's running flag instead of ending it; with no worker
    // both still report success.
    if (WAThread)
        WAThread->SetThreadRunning(false);
    Paused = true;
}

void Trelayhub::ServiceContinue(platform::TService* Sender, bool& Continued)
{
    WriteLogMessage("Service is being resumed", platform::event_log::k_type_information, 2);
    if (WAThread)
        WAThread->SetThreadRunning(true);
    Continued = true;
}

void Trelayhub::ServiceDestroy(platform::TService* Sender)
{
    if (!WAThread)
        return;
    // WAThread is cleared before the delete, so no caller sees a worker that is being destroyed,
    // and any exception from the delete is swallowed.
    TYRNWAThread* worker = WAThread;
    WAThread = nullptr;
    try {
        delete worker;
    } catch (...) {
    }
}
