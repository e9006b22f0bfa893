// certfetch: the enrolment tool. One dialog that obtains the relay's TLS
// certificate from an ACME authority and saves the PEM files beside it.
#include "enrol/program_file.h"
#include "enrol/ufrmAcme.h"
#include "enrol/yrnTaskDialog.h"

#include <QApplication>

int main(int argc, char** argv)
{
    SetProgramFile(argc > 0 ? argv[0] : nullptr);
    SetApplicationTitle(ProgramFile());
    QApplication application(argc, argv);
    TfrmAcme frmAcme;
    frmAcme.show();
    return application.exec();
}
