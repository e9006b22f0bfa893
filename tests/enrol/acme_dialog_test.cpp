// The enrolment dialog driven by object name: its controls, start-up, keys and close.
#include "enrol_fixture.h"

#include "common/helpers.h"
#include "enrol/program_file.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

#include <sys/stat.h>

using platform::message_box::Button;

namespace {

using test::EnrolDialog;

// The expected first message box when the settings file is missing; the \r pairs are part of the
// compared text, so it must match exactly.
constexpr char k_missing_settings[] = "This must be run from the same folder as the Yrn CRM WA "
                                      "Service\r\rThe settings file chatrelay.ini is missing";

// Both the settings and the keys are written first, so the dialog opens without any prompt before
// its layout, texts and Tab order are checked.
TEST_F(EnrolDialog, FormAndControlsAsDesigned)
{
    write_settings();
    write_keys();
    TfrmAcme dialog;
    EXPECT_EQ(dialog.windowTitle(), "Generate Lets Encrypt (ACME) key");
    EXPECT_EQ(dialog.size(), QSize(623, 633));
    // Equal minimum and maximum sizes mean the dialog cannot be resized.
    EXPECT_EQ(dialog.minimumSize(), dialog.maximumSize());
    EXPECT_EQ(dialog.font().pixelSize(), 11);

    struct Control {
        const char* name;
        QRect geometry; // width and height 0: not fixed
        const char* text;
        bool tab_stop;
    };
    // The rows with tab_stop set give the expected Tab order in table order; btFinalize starts
    // disabled, so it is left out of the chain that is built below.
    const Control controls[] = {
        { "Label1", { 16, 8, 0, 13 }, "Domain name for certificate: ", false },
        { "Label2", { 16, 35, 0, 13 }, "Contact name: ", false },
        { "Label3", { 16, 67, 0, 13 }, "Alt Names: ", false },
        { "Label4", { 16, 162, 0, 13 }, "Mode: ", false },
        { "Label5", { 16, 431, 0, 13 }, "Status", false },
        { "dbServerURL", { 161, 8, 321, 21 }, "", true },
        { "edtContact", { 161, 35, 184, 21 }, "", true },
        { "edtAltNames", { 161, 67, 321, 89 }, "", true },
        { "edtStaging", { 161, 162, 121, 21 }, "Production", true },
        { "btnLoad", { 488, 8, 121, 25 }, "Load Certificate...", false },
        { "btnSave", { 488, 37, 121, 25 }, "Save Certificate...", false },
        { "cxResults", { 16, 189, 466, 236 }, "", true },
        { "btRegister", { 488, 66, 121, 25 }, "Register", true },
        { "btFinalize", { 488, 95, 121, 25 }, "Finalize", true },
        { "btUnregister", { 488, 124, 121, 25 }, "Unregister", true },
        { "mmHTTP", { 16, 450, 466, 170 }, "", true },
        { "cbHTTPChallenges", { 338, 162, 144, 17 }, "Process HTTP Challenges", false },
    };
    // Only enabled tab stops are collected, in table order, to form the expected focus cycle.
    std::vector<QWidget*> tab_chain;
    for (const auto& c : controls) {
        auto* widget = dialog.findChild<QWidget*>(c.name);
        ASSERT_NE(widget, nullptr) << c.name;
        EXPECT_EQ(widget->pos(), c.geometry.topLeft()) << c.name;
        // A zero width in the table skips the width check, as it does for the labels, whose widths
        // are checked against their size hints further down; height is always compared.
        if (c.geometry.width()) {
            EXPECT_EQ(widget->width(), c.geometry.width()) << c.name;
        }
        EXPECT_EQ(widget->height(), c.geometry.height()) << c.name;
        QString text;
        // The shown text is read according to the widget's class; QAbstractButton covers both the
        // push buttons and the check box, and a widget of no listed class yields an empty string.
        if (auto* label = qobject_cast<QLabel*>(widget))
            text = label->text();
        else if (auto* button = qobject_cast<QAbstractButton*>(widget))
            text = button->text();
        else if (auto* line = qobject_cast<QLineEdit*>(widget))
            text = line->text();
        else if (auto* memo = qobject_cast<QPlainTextEdit*>(widget))
            text = memo->toPlainText();
        else if (auto* combo = qobject_cast<QComboBox*>(widget))
            text = combo->currentText();
        EXPECT_EQ(text, c.text) << c.name;
        // A disabled control takes no focus.
        if (c.tab_stop) {
            if (widget->isEnabled())
                tab_chain.push_back(widget);
        } else if (!qobject_cast<QLabel*>(widget)) {
            // Controls that are neither tab stops nor labels must lack Tab focus, so Tab skips
            // btnLoad, btnSave and cbHTTPChallenges.
            EXPECT_FALSE(widget->focusPolicy() & Qt::TabFocus) << c.name;
        }
        // A label must show its whole text.
        if (auto* label = qobject_cast<QLabel*>(widget)) {
            EXPECT_GE(label->width(), label->sizeHint().width()) << c.name;
        }
    }
    // Tab walks the tab stops in order and wraps round.
    dialog.show();
    // Focus changes and key clicks only land once the window is active.
    QApplication::setActiveWindow(&dialog);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&dialog));
    tab_chain.front()->setFocus();
    // One Tab press is made for each chain entry; i modulo the size makes the last press expect a
    // wrap, so with 7 enabled stops the seventh press expects tab_chain[0].
    for (std::size_t i = 1; i <= tab_chain.size(); ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QWidget* focused = QApplication::focusWidget();
        // Focus may land on a widget nested inside a control, so the check climbs to the dialog's
        // direct child before comparing.
        while (focused && focused->parentWidget() != &dialog)
            focused = focused->parentWidget();
        EXPECT_EQ(focused, tab_chain[i % tab_chain.size()])
            << tab_chain[i % tab_chain.size()]->objectName().toStdString();
    }

    EXPECT_TRUE(dialog.Label5->font().bold());
    EXPECT_FALSE(dialog.btFinalize->isEnabled());
    EXPECT_TRUE(
        dialog.btRegister->isEnabled() && dialog.btUnregister->isEnabled() && dialog.btnSave->isEnabled());
    EXPECT_TRUE(dialog.cbHTTPChallenges->isChecked());
    EXPECT_EQ(dialog.btRegister->toolTip(), "Request a certificate for the specified domain");
    // Register and Finalize carry the same tool tip text.
    EXPECT_EQ(dialog.btFinalize->toolTip(), "Request a certificate for the specified domain");
    EXPECT_EQ(dialog.btUnregister->toolTip(), "Revoke the certificate displayed in the memo");
    // Only the presence of a hint is checked, not its wording.
    EXPECT_FALSE(dialog.edtContact->placeholderText().isEmpty());
    ASSERT_EQ(dialog.edtStaging->count(), 2);
    EXPECT_EQ(dialog.edtStaging->itemText(0), "Staging");
    EXPECT_EQ(dialog.edtStaging->itemText(1), "Production");
    EXPECT_EQ(dialog.cxResults->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    EXPECT_EQ(dialog.mmHTTP->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
}

// answer queues one button per expected message box, and the trailing comments give the order in
// which the boxes are expected.
TEST_F(EnrolDialog, WithoutSettingsFileTellsSoThenEndsAtTheFailedConnection)
{
    answer(Button::ok); // the missing settings file
    answer(Button::no); // account.key
    answer(Button::no); // key.pem
    answer(Button::ok); // the failed connection
    TfrmAcme& dialog = open_dialog();
    // The dialog ends by itself here, without being closed, so the test polls for up to 60
    // seconds.
    QTRY_VERIFY_WITH_TIMEOUT(dialog.Terminated(), 60000);
    const auto shown = boxes();
    ASSERT_EQ(shown.size(), 4u);
    EXPECT_EQ(shown[0], k_missing_settings);
    EXPECT_EQ(shown[1], "Would you like to create the private key 'account.key' ?");
    EXPECT_EQ(shown[2], "Would you like to create the private key 'key.pem' ?");
    // rfind at position 0 tests that the text starts with the prefix; the size check then requires
    // some reason text after it.
    EXPECT_EQ(shown[3].rfind("Failed to connect to your Yrn CRM Database \r\r", 0), 0u) << shown[3];
    EXPECT_GT(shown[3].size(), std::string("Failed to connect to your Yrn CRM Database \r\r").size());
    EXPECT_FALSE(dialog.isVisible());
    // Ended without its close: no settings file was written.
    EXPECT_FALSE(std::filesystem::exists(file("chatrelay.ini")));
    // Even without a settings file, the document folder is the test folder.
    EXPECT_EQ(dialog.DocumentFolder(), m_dir.folder());
}

TEST_F(EnrolDialog, ShowsRowThreeKeepsAnEditPendingAndStoresTheContactAtClose)
{
    write_settings("[ACME Email]\r\nEmail Address=old@example.com\r\n");
    // Group write access is granted first, so the mode check after close shows that the dialog set
    // the file to 0660.
    ASSERT_EQ(::chmod(file("chatrelay.ini").c_str(), 0664), 0);
    write_keys();
    TfrmAcme& dialog = open_dialog();
    EXPECT_TRUE(boxes().empty());
    EXPECT_EQ(dialog.dbServerURL->text(), "relay.example.com");
    EXPECT_EQ(dialog.edtContact->text(), "old@example.com");

    dialog.dbServerURL->selectAll();
    QTest::keyClicks(dialog.dbServerURL, "hook.example.org");
    // The row with ID 3 still holds the old URL after typing, so an edit stays pending until
    // close.
    EXPECT_EQ(
        m_crm->rows("SELECT SERVERURL FROM CLOUDSTORE WHERE ID = 3")[0].at("SERVERURL"), "relay.example.com");
    // An emptied contact must still be written, as an empty Email Address entry.
    dialog.edtContact->setText("");

    // Esc in any control closes the dialog through its close, which posts.
    QTest::keyClick(dialog.edtAltNames, Qt::Key_Escape);
    // The close is posted, so the test waits for the event loop to hide the dialog.
    QTRY_VERIFY_WITH_TIMEOUT(!dialog.isVisible(), 60000);
    // The dialog is released before the stored values are read.
    m_dialog.reset();
    EXPECT_EQ(
        m_crm->rows("SELECT SERVERURL FROM CLOUDSTORE WHERE ID = 3")[0].at("SERVERURL"), "hook.example.org");
    const std::string ini = test::read_file(file("chatrelay.ini"));
    EXPECT_NE(ini.find("[ACME Email]\r\nEmail Address=\r\n"), std::string::npos) << ini;
    EXPECT_NE(ini.find("Yrn CRM Database="), std::string::npos);
    // The file holds the database password: nothing for others.
    EXPECT_EQ(test::mode_of(file("chatrelay.ini")), 0660u);
}

// A certfetch symlink in the test folder points into another folder; the document folder must be
// the folder of the link, not of its target.
TEST_F(EnrolDialog, ASymlinkInTheRelaysFolderIsTheProgramFileThere)
{
    test::TempDir elsewhere;
    write_settings();
    write_keys();
    const auto link = file("certfetch");
    std::filesystem::create_symlink(elsewhere.path() / "certfetch", link);
    SetProgramFile(link.c_str());
    TfrmAcme& dialog = open_dialog();
    EXPECT_EQ(dialog.DocumentFolder(), m_dir.folder());
    EXPECT_TRUE(boxes().empty());
}

} // namespace
