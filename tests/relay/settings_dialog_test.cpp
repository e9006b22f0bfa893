// The settings dialog on the offscreen platform, and its terminal form.
#include "relay/ufrmsettings.h"

#include "common/helpers.h"
#include "common/ini_file.h"
#include "platform/os/ansi_codepage.h"
#include "platform/os/message_box.h"
#include "relay/document_folder.h"
#include "relay/settings_prompt.h"
#include "support/test_support.h"
#include "ui/file_prompt.h"

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <sstream>

#include <sys/stat.h>

namespace {

// Section that the dialog and the terminal questions read and write in the settings file; every
// lookup in these tests goes through it.
constexpr char k_section[] = "Yrn Database";

// Fixture that points the global DocumentFolder at a fresh temporary folder, so each test starts
// without a settings file.
class SettingsDialog : public ::testing::Test {
protected:
    // The dialog finds its settings file through DocumentFolder, so it must point at the temporary
    // folder before any TfrmSettings is built.
    void SetUp() override { DocumentFolder = m_dir.folder(); }
    // Cleared so that code running after the test does not keep using a folder that the TempDir
    // deletes.
    void TearDown() override { DocumentFolder.clear(); }

    // Location of the settings file inside the temporary folder; several tests create a folder
    // here to make every write fail.
    std::filesystem::path ini_path() const { return m_dir.path() / "chatrelay.ini"; }

    // Shows the dialog and waits for its first paint (which loads the file).
    void show(TfrmSettings& dialog)
    {
        // The dialog is made the active window as well as shown, because the keyboard tests need
        // their key clicks to reach its focused widget.
        dialog.show();
        QApplication::setActiveWindow(&dialog);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog, test::k_settle_timeout_ms));
        // repaint() paints at once rather than queueing the paint, so the load has run before
        // show() returns and the assertions start.
        dialog.repaint();
        QApplication::processEvents();
    }

    test::TempDir m_dir;
};

// Checks the form's fixed layout: geometry, cue texts, labels, button flags and the Tab order.
TEST_F(SettingsDialog, FormAndControlsAsDesigned)
{
    TfrmSettings dialog;
    EXPECT_EQ(dialog.windowTitle(), "Yrn CRM Whats App Server");
    EXPECT_EQ(dialog.size(), QSize(663, 197));
    // Equal minimum and maximum sizes mean the user cannot resize the dialog.
    EXPECT_EQ(dialog.minimumSize(), dialog.maximumSize());

    struct Control {
        const char* name;
        QRect geometry;
        const char* cue;
        const char* label;
        int label_top;
    };
    // One row per edit: object name, geometry, placeholder text, the label text beside it, and
    // that label's top, which matches the edit's top.
    const Control edits[] = {
        { "dbServer", { 151, 16, 193, 21 }, "Firebird Server", "Yrn CRM Firebird Server: ", 16 },
        { "dbClientDLL", { 151, 43, 498, 21 }, "Firebird Client DLL", "Firebird Client Library: ", 43 },
        { "dbUserName", { 151, 70, 193, 21 }, "User Name", "Connect with User: ", 70 },
        { "dbpassword", { 151, 97, 193, 21 }, "User Password", "Connect with Password: ", 97 },
        { "yrnCRMDB", { 151, 124, 498, 21 }, "Yrn CRM database location ", "Yrn CRM Database:", 124 },
    };
    for (int i = 0; i < 5; ++i) {
        const auto* edit = dialog.findChild<QLineEdit*>(edits[i].name);
        ASSERT_NE(edit, nullptr) << edits[i].name;
        EXPECT_EQ(edit->geometry(), edits[i].geometry) << edits[i].name;
        EXPECT_EQ(edit->placeholderText(), edits[i].cue);
        EXPECT_TRUE(edit->text().isEmpty());
        // The labels are named Label1 to Label5, matched to the edits by their position in the
        // table.
        const auto* label = dialog.findChild<QLabel*>(QString("Label%1").arg(i + 1));
        ASSERT_NE(label, nullptr);
        EXPECT_EQ(label->text(), edits[i].label);
        EXPECT_EQ(label->geometry().topLeft(), QPoint(16, edits[i].label_top));
        EXPECT_EQ(label->height(), 13);
    }
    // The password is typed masked, which the load test relies on when it compares displayText().
    EXPECT_EQ(dialog.dbpassword->echoMode(), QLineEdit::Password);
    // The client library edit carries exactly one QAction.
    EXPECT_EQ(dialog.dbClientDLL->actions().size(), 1);

    const std::pair<const char*, QRect> buttons[]
        = { { "btnOK", { 151, 159, 75, 25 } }, { "btnCancel", { 232, 159, 75, 25 } } };
    for (const auto& [name, geometry] : buttons) {
        const auto* button = dialog.findChild<QPushButton*>(name);
        ASSERT_NE(button, nullptr) << name;
        EXPECT_EQ(button->geometry(), geometry);
        // Neither button takes Return by default, so Enter inside an edit cannot press OK; the
        // Enter test depends on this.
        EXPECT_FALSE(button->autoDefault()) << name;
        EXPECT_FALSE(button->isDefault()) << name;
    }
    EXPECT_EQ(dialog.btnOK->text(), "&OK");
    EXPECT_EQ(dialog.btnCancel->text(), "Cancel");

    // Tab order: the five edits, OK, Cancel, and round again.
    QWidget* expected[] = { dialog.dbServer, dialog.dbClientDLL, dialog.dbUserName, dialog.dbpassword,
        dialog.yrnCRMDB, dialog.btnOK, dialog.btnCancel, dialog.dbServer };
    // Walks the focus chain from dbServer, skipping widgets that do not accept Tab focus and the
    // dialog itself; the last expected entry checks that the chain wraps back to dbServer.
    QWidget* w = dialog.dbServer;
    for (std::size_t i = 1; i < std::size(expected); ++i) {
        do
            w = w->nextInFocusChain();
        while (!(w->focusPolicy() & Qt::TabFocus) || w == &dialog);
        EXPECT_EQ(w, expected[i]) << i;
    }
}

// The file is read on the first paint only, and OK rewrites the five fields while keeping the
// other keys and sections.
TEST_F(SettingsDialog, FirstPaintLoadsTheFileOnceAndOkWritesItBack)
{
    // The password is stored scrambled and converted to the ANSI code page; SignatureCheck, SSLPWD
    // and the second section are there to show that saving leaves unrelated entries untouched.
    test::write_file(ini_path(),
        "[Yrn Database]\r\nFirebird server=db.example\r\nFirebird DLL=/usr/lib/libfbclient.so.2\r\n"
        "Firebird User=SYSDBA\r\nFirebird PWD="
            + platform::utf8_to_ansi(ScramblePassword("masterkey"))
            + "\r\nYrn CRM Database=/srv/crm.fdb\r\nSignatureCheck=0\r\nSSLPWD=tls\r\n"
              "[ACME Email]\r\nEmail Address=ops@example.com\r\n");
    // Starts the file as group-writable and readable by others, so the final check shows that
    // saving removes the others' read bit (0664 becomes 0660).
    ASSERT_EQ(::chmod(ini_path().c_str(), 0664), 0);
    TfrmSettings dialog;
    EXPECT_TRUE(dialog.dbServer->text().isEmpty()); // nothing before the first paint
    show(dialog);
    EXPECT_EQ(dialog.dbServer->text(), "db.example");
    EXPECT_EQ(dialog.dbClientDLL->text(), "/usr/lib/libfbclient.so.2");
    EXPECT_EQ(dialog.dbUserName->text(), "SYSDBA");
    EXPECT_EQ(dialog.dbpassword->text(), "masterkey");
    // One asterisk per character: the nine letters of "masterkey" show as nine asterisks.
    EXPECT_EQ(dialog.dbpassword->displayText(), "*********");
    EXPECT_EQ(dialog.yrnCRMDB->text(), "/srv/crm.fdb");

    // Typed text survives later paints: the file is not read again.
    dialog.dbServer->setText("other.example");
    dialog.repaint();
    QApplication::processEvents();
    EXPECT_EQ(dialog.dbServer->text(), "other.example");

    QTest::mouseClick(dialog.btnOK, Qt::LeftButton);
    EXPECT_FALSE(dialog.isVisible());
    EXPECT_EQ(dialog.result(), QDialog::Rejected);
    // The file is reopened through a separate TIniFile, so the checks see what was really written
    // to disk.
    TIniFile ini(ini_path().string());
    EXPECT_EQ(ini.ReadString(k_section, "Firebird server", "?"), "other.example");
    // The password goes back to the file scrambled, not as the plain text shown in the edit.
    EXPECT_EQ(ini.ReadString(k_section, "Firebird PWD", "?"), ScramblePassword("masterkey"));
    EXPECT_EQ(ini.ReadString(k_section, "Yrn CRM Database", "?"), "/srv/crm.fdb");
    EXPECT_EQ(ini.ReadString(k_section, "SignatureCheck", "?"), "0");
    EXPECT_EQ(ini.ReadString(k_section, "SSLPWD", "?"), "tls");
    EXPECT_EQ(ini.ReadString("ACME Email", "Email Address", "?"), "ops@example.com");
    // The file holds the database password: nothing for others.
    EXPECT_EQ(test::mode_of(ini_path()), 0660u);
}

// With no file to load, OK writes exactly the five keys, in this order and all empty; comparing
// the whole ReadSection list also proves that no other key is added.
TEST_F(SettingsDialog, OkWithEmptyFieldsWritesTheFiveKeysEmpty)
{
    TfrmSettings dialog;
    show(dialog);
    dialog.btnOK->click();
    TIniFile ini(ini_path().string());
    EXPECT_EQ(ini.ReadSection(k_section),
        (std::vector<std::string> {
            "Firebird server", "Firebird DLL", "Firebird User", "Firebird PWD", "Yrn CRM Database" }));
    for (const auto& key : ini.ReadSection(k_section))
        EXPECT_EQ(ini.ReadString(k_section, key, "?"), "") << key;
}

// Each of the three ways of closing (way 0 Esc, 1 Cancel, 2 close()) rewrites the file first and
// then needs it unchanged byte for byte, even though two fields were edited.
TEST_F(SettingsDialog, EscCancelAndTheCloseBoxWriteNothing)
{
    const std::string original = "[Yrn Database]\r\nFirebird server=kept\r\n";
    for (int way = 0; way < 3; ++way) {
        test::write_file(ini_path(), original);
        TfrmSettings dialog;
        show(dialog);
        dialog.dbServer->setText("changed");
        dialog.yrnCRMDB->setText("changed");
        if (way == 0)
            QTest::keyClick(dialog.dbUserName, Qt::Key_Escape);
        else if (way == 1)
            QTest::mouseClick(dialog.btnCancel, Qt::LeftButton);
        else
            dialog.close();
        EXPECT_FALSE(dialog.isVisible()) << way;
        EXPECT_EQ(dialog.result(), QDialog::Rejected);
        EXPECT_EQ(test::read_file(ini_path()), original) << way;
    }
}

// Return, with or without Shift or Control, and keypad Enter each move focus to the next edit and
// then to OK; none of them closes the dialog or creates the file.
TEST_F(SettingsDialog, EnterMovesForwardAndNeverSavesFromAnEdit)
{
    TfrmSettings dialog;
    show(dialog);
    // Key clicks reach the focus widget only once the window is active, so the test waits for that
    // before sending them.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&dialog, test::k_settle_timeout_ms));
    QLineEdit* order[]
        = { dialog.dbServer, dialog.dbClientDLL, dialog.dbUserName, dialog.dbpassword, dialog.yrnCRMDB };
    const Qt::KeyboardModifiers mods[]
        = { Qt::NoModifier, Qt::ShiftModifier, Qt::ControlModifier, Qt::NoModifier, Qt::KeypadModifier };
    order[0]->setFocus();
    QTRY_COMPARE_WITH_TIMEOUT(QApplication::focusWidget(), order[0], test::k_settle_timeout_ms);
    for (int i = 0; i < 5; ++i) {
        // Keypad Enter arrives as Key_Enter with the keypad modifier; every other step sends
        // Key_Return.
        const auto key = mods[i] == Qt::KeypadModifier ? Qt::Key_Enter : Qt::Key_Return;
        QTest::keyClick(QApplication::focusWidget(), key, mods[i]);
        // After the fifth edit, focus is expected on OK, the next stop in the Tab order.
        QWidget* next = i + 1 < 5 ? static_cast<QWidget*>(order[i + 1]) : dialog.btnOK;
        QTRY_COMPARE_WITH_TIMEOUT(QApplication::focusWidget(), next, test::k_settle_timeout_ms);
    }
    EXPECT_TRUE(dialog.isVisible());
    // The file does not exist yet: no key press so far has saved.
    EXPECT_FALSE(std::filesystem::exists(ini_path()));

    // On the focused OK button Enter presses it.
    QTest::keyClick(dialog.btnOK, Qt::Key_Return);
    EXPECT_FALSE(dialog.isVisible());
    EXPECT_TRUE(std::filesystem::exists(ini_path()));
}

// A failed save shows one error message box, keeps the dialog open with its typed text, and leaves
// Cancel working.
TEST_F(SettingsDialog, ARefusedWriteIsShownAndTheDialogStaysOpen)
{
    // A folder in place of the file: refused even for root.
    std::filesystem::create_directory(ini_path());
    std::vector<platform::message_box::Shown> shown;
    // The next message box is answered with OK, and the hook records what was shown so that the
    // test can check its text and icon.
    platform::message_box::set_next_answer(platform::message_box::Button::ok,
        [&](const platform::message_box::Shown& s) { shown.push_back(s); });
    TfrmSettings dialog;
    show(dialog);
    dialog.dbServer->setText("srv");
    dialog.btnOK->click();
    ASSERT_EQ(shown.size(), 1u);
    // The message names the full path of the settings file.
    EXPECT_EQ(shown[0].text, "Unable to write to " + ini_path().string());
    EXPECT_EQ(shown[0].icon, platform::message_box::Icon::error);
    EXPECT_TRUE(dialog.isVisible());
    EXPECT_EQ(dialog.dbServer->text(), "srv");

    // Cancel still closes it.
    dialog.btnCancel->click();
    EXPECT_FALSE(dialog.isVisible());
}

// The file chooser for the client library: a cancelled choice keeps the edit's text, and a chosen
// file replaces it.
TEST_F(SettingsDialog, TheChooserOffersTheClientLibraryFirstAndCancelKeepsTheText)
{
    TfrmSettings dialog;
    show(dialog);
    dialog.dbClientDLL->setText("before");
    ui::file_prompt::Request seen;
    // Returning an empty optional answers the prompt as if the user cancelled it.
    ui::file_prompt::set_next_answer([&](const ui::file_prompt::Request& r) {
        seen = r;
        return std::optional<std::string>();
    });
    dialog.right_button()->trigger();
    EXPECT_EQ(seen.title, "Select Firebird Client DLL");
    // The libfbclient filter comes first, and All Files is offered second.
    EXPECT_EQ(ui::file_prompt::filter_text(seen), "Firebird Client DLL (libfbclient.so*);;All Files (*)");
    EXPECT_EQ(dialog.dbClientDLL->text(), "before");

    ui::file_prompt::set_next_answer([](const ui::file_prompt::Request&) {
        return std::optional<std::string>("/opt/fb/lib/libfbclient.so.2");
    });
    dialog.right_button()->trigger();
    EXPECT_EQ(dialog.dbClientDLL->text(), "/opt/fb/lib/libfbclient.so.2");
    // Choosing a file fills the edit only; the dialog stays open.
    EXPECT_TRUE(dialog.isVisible());
}

// The terminal form asks for the five fields in the dialog's order and saves them the way OK does;
// input that ends early writes nothing.
TEST_F(SettingsDialog, TerminalQuestionsWriteAsOkDoesAndEndOfInputWritesNothing)
{
    // The client library and SSLPWD are set beforehand: the first provides a default for an empty
    // answer, and the second must survive the save.
    test::write_file(ini_path(), "[Yrn Database]\r\nFirebird DLL=/lib/libfbclient.so.2\r\nSSLPWD=x\r\n");
    {
        // The second answer is empty, so the shown default is kept; the "\r\n" after SYSDBA checks
        // that a trailing carriage return is not stored with the user name.
        std::istringstream in("srv\n\nSYSDBA\r\nmasterkey\n/srv/crm.fdb\n");
        std::ostringstream out, err;
        EXPECT_TRUE(AskSettingsInTerminal(in, out, err, -1));
        // Each question shows the current value in brackets.
        EXPECT_NE(out.str().find("Firebird Client Library: [/lib/libfbclient.so.2]"), std::string::npos);
        // The password is never echoed to the output.
        EXPECT_EQ(out.str().find("masterkey"), std::string::npos);
        EXPECT_TRUE(err.str().empty());
    }
    const DatabaseSettings saved = LoadDatabaseSettings(ini_path().string());
    EXPECT_EQ(saved.server, "srv");
    EXPECT_EQ(saved.client_library, "/lib/libfbclient.so.2"); // Enter kept it
    EXPECT_EQ(saved.user, "SYSDBA");
    EXPECT_EQ(saved.password, "masterkey");
    EXPECT_EQ(saved.database, "/srv/crm.fdb");
    EXPECT_EQ(TIniFile(ini_path().string()).ReadString(k_section, "SSLPWD", "?"), "x");

    const std::string before = test::read_file(ini_path());
    // Only two of the five answers, so input ends before the questions are done; the call returns
    // false and the file keeps its bytes.
    std::istringstream partial("a\nb\n");
    std::ostringstream out, err;
    EXPECT_FALSE(AskSettingsInTerminal(partial, out, err, -1));
    EXPECT_EQ(test::read_file(ini_path()), before);
}

// A failed write reports the path on the error stream and asks the five questions again, with the
// first round's answers as defaults; here the second round hits the end of input, so the call
// returns false.
TEST_F(SettingsDialog, TerminalQuestionsReportARefusedWriteAndAskAgain)
{
    // A folder in place of the settings file makes every write fail.
    std::filesystem::create_directory(ini_path());
    std::istringstream in("a\nb\nc\nd\ne\n");
    std::ostringstream out, err;
    EXPECT_FALSE(AskSettingsInTerminal(in, out, err, -1));
    EXPECT_EQ(err.str(), "Unable to write to " + ini_path().string() + "\n");
    // The second round shows what was typed in the first.
    EXPECT_NE(out.str().find("Yrn CRM Firebird Server: [a]"), std::string::npos);
}

} // namespace
