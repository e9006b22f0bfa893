// Test entry point of the suites that drive widgets: a QApplication on the
// offscreen platform, with the Qt message box plugged in as the programs do.
#include "ui/message_box.h"
#include "ui/offscreen.h"

#include <QApplication>
#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    ui::use_offscreen_platform();
    QApplication app(argc, argv);
    ui::install_message_box();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
