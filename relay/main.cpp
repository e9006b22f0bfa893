// chatrelay: the relay service. Installs, uninstalls or runs the service
// relayhub, as the command line says.
#include "platform/os/event_log.h"
#include "platform/os/message_box.h"
#include "platform/os/service_framework.h"
#include "relay/relayhub_service.h"
#include "relay/ufrmsettings.h"
#include "ui/message_box.h"

#include <QApplication>

#include <memory>

int main(int argc, char** argv)
{
    platform::event_log::keep_standard_streams();
    // First, before any thread exists: the signals are blocked here in service mode.
    platform::TServiceApplication& application = platform::Application();
    application.Initialize(argc, argv);

    int code = 1;
    try {
        // The service runs headless; only installation may show windows.
        std::unique_ptr<QApplication> qt;
        if (application.Installing() && platform::message_box::display_available()) {
            qt = std::make_unique<QApplication>(argc, argv);
            ui::install_message_box();
        }
        {
            Trelayhub module;
            std::unique_ptr<TfrmSettings> settings;
            if (qt) {
                settings = std::make_unique<TfrmSettings>();
                frmSettings = settings.get();
                module.run_settings_dialog = &exec_settings_dialog;
            }
            application.SetService(&module);
            code = application.Run();
            application.SetService(nullptr);
            frmSettings = nullptr;
        }
        DocumentFolder.clear();
    } catch (const std::exception& e) {
        platform::event_log::report({ "chatrelay", e.what(), platform::event_log::k_type_error, 0, 0 });
        code = 1;
    }
    return code;
}
