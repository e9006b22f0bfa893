// The open-file prompt on Qt: its title, filters, preset name and default suffix.
#include "ui/file_prompt.h"

#include "support/test_support.h"

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QTimer>
#include <gtest/gtest.h>

namespace {

struct Seen {
    bool shown = false;
    QString title;
    QStringList filters;
    QString name;
    bool refused = false; // the prompt found no such file
};

// Waits for the modal prompt, notes it, types `name` and opens it. A prompt
// that refuses the name is cancelled.
void type_into_next_prompt(Seen& seen, const QString& name)
{
    auto* poll = new QTimer(qApp);
    QObject::connect(poll, &QTimer::timeout, [poll, &seen, name] {
        QWidget* modal = QApplication::activeModalWidget();
        if (auto* box = qobject_cast<QMessageBox*>(modal)) {
            seen.refused = true;
            box->done(0);
            return;
        }
        auto* dialog = qobject_cast<QFileDialog*>(modal);
        if (seen.shown) {
            poll->stop();
            poll->deleteLater();
            if (dialog)
                QMetaObject::invokeMethod(dialog, "reject", Qt::QueuedConnection);
            return;
        }
        if (!dialog)
            return;
        auto* edit = dialog->findChild<QLineEdit*>("fileNameEdit");
        seen = { true, dialog->windowTitle(), dialog->nameFilters(), edit ? edit->text() : QString(), false };
        if (edit)
            edit->setText(name);
        QMetaObject::invokeMethod(dialog, "accept", Qt::QueuedConnection);
    });
    poll->start(10);
}

TEST(FilePrompt, PresetsTheNameAndAddsTheDefaultSuffixToATypedName)
{
    test::TempDir dir;
    test::write_file(dir.path() / "cert.PEM", "x");
    // No initial folder: the prompt opens in the current one.
    const QString before = QDir::currentPath();
    QDir::setCurrent(QString::fromStdString(dir.path().string()));
    Seen seen;
    type_into_next_prompt(seen, "cert");
    const auto chosen = ui::file_prompt::get_open_file_name(nullptr,
        { "Load a certificate", { { "Certificat", { "*.pem" } }, { "All files", { "*" } } }, "cert.pem",
            "PEM" });
    QDir::setCurrent(before);
    ASSERT_TRUE(seen.shown);
    EXPECT_FALSE(seen.refused);
    EXPECT_EQ(seen.title, "Load a certificate");
    EXPECT_EQ(seen.filters, QStringList({ "Certificat (*.pem)", "All files (*)" }));
    EXPECT_EQ(seen.name, "cert.pem");
    ASSERT_TRUE(chosen);
    EXPECT_EQ(std::filesystem::path(*chosen), dir.path() / "cert.PEM");
}

} // namespace
