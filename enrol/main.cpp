// certfetch: the enrolment tool. One dialog that obtains the relay's TLS
// certificate from an ACME authority and saves the PEM files beside it.
#include "enrol/program_file.h"
#include "enrol/ufrmAcme.h"
#include "enrol/yrnTaskDialog.h"
#include "ui/message_box.h"

#include <QApplication>

int main(int argc, char** argv)
{
    SetProgramFile(argc > 0 ? argv[0] : nullptr);
    SetApplicationTitle(ProgramFile());
    QApplication application(argc, argv);
    // The tool's boxes stay above every other window.
    ui::install_message_box(true);
    TfrmAcme frmAcme;
    frmAcme.show();
    return application.exec();
}
