// The service module of the relay: life cycle of the worker, installation
// steps, and the one entry point of the service's log.
#pragma once

#include "platform/os/service_framework.h"
#include "relay/document_folder.h"
#include "relay/log_function.h"

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

class TYRNWAThread;

class Trelayhub : public platform::TService {
public:
    // Sets the service properties, binds the handlers and makes itself the
    // global relayhub; needs no running framework.
    Trelayhub();
    ~Trelayhub() noexcept override;

    platform::TServiceController GetServiceController() const override;

    // One log entry (category 0 and event ID 3 whatever aCategory says). Safe
    // from any thread; never fails to its caller.
    void WriteLogMessage(const std::string& aMessage, std::uint32_t aEventType, int aCategory);
    // WriteLogMessage with the category every caller gives (2): the worker's log.
    LogFunction worker_log();

    // The settings dialog, modal, through run_settings_dialog; without it
    // the same five settings are asked on the terminal.
    void ShowSettingsDialog();
    // Shows the settings dialog modally; set by a program that runs a GUI,
    // so that the module itself needs none.
    std::function<void()> run_settings_dialog;

    void ServiceStart(platform::TService* Sender, bool& Started);
    void ServiceStop(platform::TService* Sender, bool& Stopped);
    void ServicePause(platform::TService* Sender, bool& Paused);
    void ServiceContinue(platform::TService* Sender, bool& Continued);
    void ServiceAfterInstall(platform::TService* Sender);
    void ServiceAfterUninstall(platform::TService* Sender);
    void ServiceDestroy(platform::TService* Sender);

private:
    void RegisterEventLogSource();
};

// The folder of the service executable as the service manager holds it, with
// a trailing delimiter and no double quotes: stored into DocumentFolder step by step.
void ComputeDocumentFolder();

// The directory part of a command line, "/" as the delimiter ("" stays "", "/x" gives "/").
std::string ExtractServiceFileDir(const std::string& path);

extern Trelayhub* relayhub;
extern TYRNWAThread* WAThread;
