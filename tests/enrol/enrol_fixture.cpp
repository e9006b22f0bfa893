// The program folder of the enrolment tests and its pre-answered boxes.
#include "enrol_fixture.h"

#include "enrol/program_file.h"
#include "support/settings_file.h"
#include "ui/message_box.h"

#include <QApplication>

#include <QTest>
#include <QTimer>
#include <QWindow>
#include <algorithm>

namespace test {

void write_settings_file(
    const std::filesystem::path& folder, const CrmDatabase& crm, const std::string& extra)
{
    write_settings(folder, crm);
    if (!extra.empty())
        write_file(folder / "chatrelay.ini", read_file(folder / "chatrelay.ini") + extra);
}

void EnrolDialog::SetUp()
{
    // A program file that lies in the test's folder makes it the program's folder.
    SetProgramFile((m_dir.path() / "certfetch").c_str());
    auto shown = m_shown;
    platform::message_box::set_observer(
        [shown](const platform::message_box::Shown& box) { shown->push_back(box); });
    // A box the test did not arm gets the default answer instead of waiting for a user.
    platform::message_box::set_presenter([](const platform::message_box::Shown& box, void*) {
        using platform::message_box::Button;
        return std::optional<Button>(
            box.icon == platform::message_box::Icon::question ? Button::no : Button::ok);
    });
}

void EnrolDialog::TearDown()
{
    // A dialog that ended the program asked the application to quit, which
    // makes every later modal loop return at once; one turn of the
    // application's loop takes that back for the next test.
    if (m_dialog && m_dialog->Terminated()) {
        QTimer::singleShot(0, qApp, [] { QCoreApplication::exit(0); });
        QCoreApplication::exec();
    }
    m_dialog.reset();
    platform::message_box::set_observer({});
    ui::install_message_box();
}

void EnrolDialog::write_settings(const std::string& extra)
{
    if (!m_crm)
        m_crm.emplace(m_dir.path());
    write_settings_file(m_dir.path(), *m_crm, extra);
}

void EnrolDialog::write_keys()
{
    std::filesystem::copy_file(data_path("tls/other_key.pem"), file("account.key"));
    std::filesystem::copy_file(data_path("tls/key.pem"), file("key.pem"));
}

void EnrolDialog::answer(platform::message_box::Button answer)
{
    platform::message_box::set_next_answer(answer);
}

TfrmAcme& EnrolDialog::open_dialog()
{
    m_dialog = std::make_unique<TfrmAcme>();
    m_dialog->show();
    QApplication::setActiveWindow(m_dialog.get());
    // A failed connection hides the dialog at its first paint.
    EXPECT_TRUE(QTest::qWaitFor(
        [this] { return !m_dialog->isVisible() || m_dialog->windowHandle()->isExposed(); }, 60000));
    if (m_dialog->isVisible())
        m_dialog->repaint();
    QApplication::processEvents();
    return *m_dialog;
}

bool EnrolDialog::wait_box(const std::string& text)
{
    return QTest::qWaitFor(
        [&] {
            const auto shown = boxes();
            return std::find(shown.begin(), shown.end(), text) != shown.end();
        },
        k_settle_timeout_ms);
}

std::vector<std::string> EnrolDialog::boxes() const
{
    std::vector<std::string> texts;
    for (const auto& box : *m_shown)
        texts.push_back(box.text);
    return texts;
}

} // namespace test
