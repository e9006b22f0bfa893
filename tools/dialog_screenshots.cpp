// Shows the enrolment dialog and the relay's settings dialog in real windows
// and saves a picture of each: dialog_screenshots <program folder> <output folder>.
// The program folder holds chatrelay.ini, a CRM and the key files, so that no
// box interrupts. tools/screenshots.sh runs it under Xvfb.
#include "enrol/program_file.h"
#include "enrol/ufrmAcme.h"
#include "relay/document_folder.h"
#include "relay/ufrmsettings.h"
#include "ui/message_box.h"

#include <QApplication>
#include <QPixmap>
#include <QScreen>
#include <QTest>
#include <QWindow>

#include <cstdio>
#include <string>

namespace {

bool save(QWidget& window, const std::string& file)
{
    window.show();
    if (!QTest::qWaitForWindowExposed(&window))
        return false;
    window.repaint();
    QTest::qWait(500);
    // The screen's pixels, as a window on it shows them.
    const QRect frame = window.frameGeometry();
    const QPixmap shot = window.screen()->grabWindow(0, frame.x(), frame.y(), frame.width(), frame.height());
    window.hide();
    return shot.save(QString::fromStdString(file), "PNG");
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <program folder> <output folder>\n", argv[0]);
        return 2;
    }
    const std::string folder = argv[1];
    const std::string output = argv[2];
    SetProgramFile((folder + "/certfetch").c_str());
    DocumentFolder = folder + "/";
    QApplication application(argc, argv);
    ui::install_message_box(true);

    TfrmAcme enrolment;
    enrolment.move(20, 20);
    TfrmSettings settings;
    settings.move(20, 20);
    const bool ok
        = save(enrolment, output + "/certfetch.png") && save(settings, output + "/chatrelay-settings.png");
    return ok ? 0 : 1;
}
