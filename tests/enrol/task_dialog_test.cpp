// ShowTaskMessage on the Qt boxes the tool installs: the kinds of box, the
// title rule, the default button, the owner and the results; and the input box.
#include "enrol/input_query.h"
#include "enrol/yrnTaskDialog.h"

#include "platform/os/message_box.h"
#include "support/next_modal.h"
#include "ui/message_box.h"

#include <QApplication>
#include <QInputDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

namespace {

struct Seen {
    bool shown = false;
    QString title;
    QString text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QMessageBox::StandardButtons buttons;
    QMessageBox::StandardButton default_button = QMessageBox::NoButton;
    bool on_top = false;
    QWidget* owner = nullptr;
};

// Waits for the modal box, notes what it shows and closes it with `close`.
void answer_next_box(Seen& seen, const std::function<void(QMessageBox*)>& close)
{
    test::on_next_modal<QMessageBox>([&seen, close](QMessageBox* box) {
        seen = { true, box->windowTitle(), box->text(), box->icon(), box->standardButtons(),
            box->standardButton(box->defaultButton()), box->windowFlags().testFlag(Qt::WindowStaysOnTopHint),
            box->parentWidget() };
        close(box);
    });
}

std::function<void(QMessageBox*)> press(QMessageBox::StandardButton button)
{
    return [button](QMessageBox* box) { box->button(button)->click(); };
}

class TaskMessage : public ::testing::Test {
protected:
    void SetUp() override { ui::install_message_box(true); }
    void TearDown() override { ui::install_message_box(); }
};

TEST_F(TaskMessage, TheFourKindsTheTitleAndTheResult)
{
    const auto enter = [](QMessageBox* box) { QTest::keyClick(box, Qt::Key_Return); };
    const struct {
        const char* title;
        TCommonButtons buttons;
        TTaskDialogIcon icon;
        int default_button;
        std::function<void(QMessageBox*)> close;
        const char* shown_title;
        QMessageBox::Icon shown_icon;
        QMessageBox::StandardButtons shown_buttons;
        int result;
    } cases[] = {
        { "", Buttons(cbOK), tiInformation, k_id_none, press(QMessageBox::Ok), "Certfetch",
            QMessageBox::Information, QMessageBox::Ok, k_id_ok },
        { " \t\r", Buttons(cbYes, cbNo), tiQuestion, k_id_no, press(QMessageBox::Yes), "Certfetch",
            QMessageBox::Question, QMessageBox::Yes | QMessageBox::No, k_id_yes },
        // Enter at once answers the default, No.
        { "", Buttons(cbYes, cbNo), tiQuestion, k_id_no, enter, "Certfetch", QMessageBox::Question,
            QMessageBox::Yes | QMessageBox::No, k_id_no },
        { "", Buttons(cbOK), tiWarning, k_id_none, enter, "Certfetch", QMessageBox::Warning, QMessageBox::Ok,
            k_id_ok },
        { " Own title ", Buttons(cbOK), tiError, k_id_none, press(QMessageBox::Ok), " Own title ",
            QMessageBox::Critical, QMessageBox::Ok, k_id_ok },
    };
    for (const auto& c : cases) {
        Seen seen;
        answer_next_box(seen, c.close);
        EXPECT_EQ(ShowTaskMessage(c.title, "", "The message", c.buttons, c.icon, c.default_button), c.result)
            << c.shown_title;
        ASSERT_TRUE(seen.shown);
        EXPECT_EQ(seen.title, c.shown_title);
        EXPECT_EQ(seen.text, "The message");
        EXPECT_EQ(seen.icon, c.shown_icon);
        EXPECT_EQ(seen.buttons, c.shown_buttons);
        EXPECT_EQ(seen.default_button, c.default_button == k_id_no ? QMessageBox::No : QMessageBox::Ok);
        EXPECT_TRUE(seen.on_top);
    }
}

TEST_F(TaskMessage, OpensOverTheActiveWindowElseTheApplicationsWindow)
{
    QWidget main_window;
    main_window.show();
    QWidget other;
    other.show();
    QApplication::setActiveWindow(&other);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&other));
    Seen seen;
    answer_next_box(seen, press(QMessageBox::Ok));
    ShowTaskMessage("", "", "Over the active window", Buttons(cbOK), tiInformation, k_id_none);
    EXPECT_EQ(seen.owner, &other);

    other.hide();
    QApplication::setActiveWindow(nullptr);
    ASSERT_EQ(QApplication::activeWindow(), nullptr);
    answer_next_box(seen, press(QMessageBox::Ok));
    ShowTaskMessage("", "", "Over the application's window", Buttons(cbOK), tiInformation, k_id_none);
    EXPECT_EQ(seen.owner, &main_window);
}

TEST_F(TaskMessage, ABoxThatCannotBeShownGivesZeroWhichCountsAsConsent)
{
    platform::message_box::set_presenter(
        [](const platform::message_box::Shown&, void*) -> std::optional<platform::message_box::Button> {
            throw std::runtime_error("no box");
        });
    EXPECT_EQ(ShowTaskMessage("", "", "Would you like to create the private key 'key.pem' ?",
                  Buttons(cbYes, cbNo), tiQuestion, k_id_no),
        k_id_none);
    EXPECT_EQ(ShowTaskMessage("", "", "Request done", Buttons(cbOK), tiInformation, k_id_none), k_id_none);
}

struct SeenInput {
    bool shown = false;
    QString caption;
    QString prompt;
    QString start_text;
    bool masked = false;
};

// Waits for the modal input box, notes it, types `text` and presses OK or Cancel.
void type_into_next_input(SeenInput& seen, const QString& text, bool ok)
{
    test::on_next_modal<QInputDialog>([&seen, text, ok](QInputDialog* box) {
        auto* line = box->findChild<QLineEdit*>();
        seen = { true, box->windowTitle(), box->labelText(), line->text(),
            line->echoMode() == QLineEdit::Password };
        QTest::keyClicks(line, text);
        ok ? box->accept() : box->reject();
    });
}

TEST(InputBox, MaskedAtMost255CharactersAndCancelKeepsTheText)
{
    SeenInput seen;
    std::string password = "before";
    type_into_next_input(seen, QString(300, 'p'), true);
    EXPECT_TRUE(InputQuery("Domain Key", "Domain password", password, true));
    ASSERT_TRUE(seen.shown);
    EXPECT_EQ(seen.caption, "Domain Key");
    EXPECT_EQ(seen.prompt, "Domain password");
    EXPECT_EQ(seen.start_text, "before");
    EXPECT_TRUE(seen.masked);
    // The preset text is selected, so typing replaces it.
    EXPECT_EQ(password, std::string(k_input_max_length, 'p'));

    const std::string entered = password;
    type_into_next_input(seen, "typed", false);
    EXPECT_FALSE(InputQuery("Account Key", "Account password", password, true));
    EXPECT_TRUE(seen.masked);
    EXPECT_EQ(password, entered);
}

} // namespace
