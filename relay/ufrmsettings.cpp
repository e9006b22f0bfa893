// The settings dialog and its terminal form for installs without a display.
#include "relay/ufrmsettings.h"

#include "common/helpers.h"
#include "common/settings_names.h"
#include "platform/os/message_box.h"
#include "relay/relayhub_service.h"
#include "ui/dialog_font.h"
#include "ui/file_prompt.h"
#include "ui/focus_next_control.h"

#include <QAction>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>

#include <istream>
#include <ostream>

#include <termios.h>
#include <unistd.h>

namespace {

constexpr char k_caption[] = "Yrn CRM Whats App Server";

struct FieldLayout {
    const char* label;
    int top;
    int width;
    const char* cue;
};

constexpr FieldLayout k_fields[] = {
    { "Yrn CRM Firebird Server: ", 16, 193, "Firebird Server" },
    { "Firebird Client Library: ", 43, 498, "Firebird Client DLL" },
    { "Connect with User: ", 70, 193, "User Name" },
    { "Connect with Password: ", 97, 193, "User Password" },
    { "Yrn CRM Database:", 124, 498, "Yrn CRM database location " },
};

QString q(const std::string& text)
{
    return QString::fromStdString(text);
}

bool is_enter(int key)
{
    return key == Qt::Key_Return || key == Qt::Key_Enter;
}

// Turns terminal echo off for its lifetime when the input is a terminal.
class EchoOff {
public:
    explicit EchoOff(int fd)
        : m_fd(fd)
    {
        if (::isatty(fd) && ::tcgetattr(fd, &m_saved) == 0) {
            termios quiet = m_saved;
            quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
            m_active = ::tcsetattr(fd, TCSAFLUSH, &quiet) == 0;
        }
    }
    ~EchoOff() noexcept
    {
        if (m_active)
            ::tcsetattr(m_fd, TCSAFLUSH, &m_saved);
    }
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;
    bool active() const { return m_active; }

private:
    int m_fd;
    termios m_saved {};
    bool m_active = false;
};

} // namespace

std::string SettingsFilePath()
{
    return FixPathDelimiter(DocumentFolder, 0) + settings::k_file_name;
}

TfrmSettings::TfrmSettings(QWidget* parent)
    : QDialog(parent,
        Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint
            | Qt::WindowCloseButtonHint)
{
    setObjectName("frmSettings");
    setWindowTitle(k_caption);
    setFont(DialogFont());
    setFixedSize(663, 197);

    QLabel** labels[] = { &Label1, &Label2, &Label3, &Label4, &Label5 };
    QLineEdit** edits[] = { &dbServer, &dbClientDLL, &dbUserName, &dbpassword, &yrnCRMDB };
    const char* edit_names[] = { "dbServer", "dbClientDLL", "dbUserName", "dbpassword", "yrnCRMDB" };
    for (int i = 0; i < 5; ++i) {
        QLabel* label = new QLabel(k_fields[i].label, this);
        label->setObjectName(QString("Label%1").arg(i + 1));
        label->move(16, k_fields[i].top);
        label->adjustSize();
        label->resize(label->width(), 13);
        *labels[i] = label;

        QLineEdit* edit = new QLineEdit(this);
        edit->setObjectName(edit_names[i]);
        edit->setGeometry(151, k_fields[i].top, k_fields[i].width, 21);
        edit->setPlaceholderText(k_fields[i].cue);
        edit->installEventFilter(this);
        *edits[i] = edit;
    }
    dbpassword->setEchoMode(QLineEdit::Password);
    dbpassword->setStyleSheet("lineedit-password-character: 42");

    ImageList1 = QIcon(style()->standardIcon(QStyle::SP_DirOpenIcon).pixmap(16, 16));
    m_right_button = dbClientDLL->addAction(ImageList1, QLineEdit::TrailingPosition);
    m_right_button->setObjectName("dbClientDLLRightButton");
    connect(
        m_right_button, &QAction::triggered, this, [this] { dbClientDLLRightButtonClick(m_right_button); });

    btnOK = new QPushButton("&OK", this);
    btnOK->setObjectName("btnOK");
    btnOK->setGeometry(151, 159, 75, 25);
    btnCancel = new QPushButton("Cancel", this);
    btnCancel->setObjectName("btnCancel");
    btnCancel->setGeometry(232, 159, 75, 25);
    // Enter in an edit must never press a button: no default buttons at all.
    for (QPushButton* button : { btnOK, btnCancel }) {
        button->setAutoDefault(false);
        button->setDefault(false);
        button->installEventFilter(this);
    }
    connect(btnOK, &QPushButton::clicked, this, [this] { btnOKClick(btnOK); });
    connect(btnCancel, &QPushButton::clicked, this, [this] { btnCancelClick(btnCancel); });

    QWidget* order[] = { dbServer, dbClientDLL, dbUserName, dbpassword, yrnCRMDB, btnOK, btnCancel };
    for (std::size_t i = 0; i + 1 < std::size(order); ++i)
        setTabOrder(order[i], order[i + 1]);
    dbServer->setFocus();
}

TfrmSettings::~TfrmSettings() noexcept = default;

bool TfrmSettings::is_edit(QObject* object) const
{
    return object == dbServer || object == dbClientDLL || object == dbUserName || object == dbpassword
        || object == yrnCRMDB;
}

bool TfrmSettings::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() != QEvent::KeyPress)
        return QDialog::eventFilter(watched, event);
    auto* key_event = static_cast<QKeyEvent*>(event);
    int key = key_event->key();
    // The form sees every key before the focused control.
    FormKeyDown(this, key, key_event->modifiers());
    if (key == 0)
        return true;
    if (is_edit(watched)) {
        dbServerKeyDown(watched, key, key_event->modifiers());
        if (key == 0)
            return true;
    } else if (is_enter(key) && (watched == btnOK || watched == btnCancel)) {
        // A focused button takes Enter as a press, as buttons do on the original platform.
        static_cast<QPushButton*>(watched)->click();
        return true;
    }
    return QDialog::eventFilter(watched, event);
}

void TfrmSettings::keyPressEvent(QKeyEvent* event)
{
    int key = event->key();
    FormKeyDown(this, key, event->modifiers());
    // Esc and Enter act only through the handlers, never through QDialog's defaults.
    if (key == 0 || key == Qt::Key_Escape || is_enter(key)) {
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

void TfrmSettings::paintEvent(QPaintEvent* event)
{
    if (m_paint_hooked) {
        m_paint_hooked = false;
        FormPaint(this);
    }
    QDialog::paintEvent(event);
}

void TfrmSettings::FormKeyDown(QObject* Sender, int& Key, Qt::KeyboardModifiers Shift)
{
    if (Key == Qt::Key_Escape) {
        reject();
        Key = 0;
    }
}

void TfrmSettings::dbServerKeyDown(QObject* Sender, int& Key, Qt::KeyboardModifiers Shift)
{
    if (is_enter(Key))
        FocusNextControl(this);
}

void TfrmSettings::dbClientDLLRightButtonClick(QObject* Sender)
{
    try {
        const ui::file_prompt::Request request {
            "Select Firebird Client DLL",
            { { "Firebird Client DLL", { "libfbclient.so*" } }, { "All Files", { "*" } } },
        };
        if (auto chosen = ui::file_prompt::get_open_file_name(this, request))
            dbClientDLL->setText(q(*chosen));
    } catch (const std::exception& e) {
        platform::message_box::show(platform::message_box::Icon::error, e.what(), this);
    }
}

void TfrmSettings::btnCancelClick(QObject* Sender)
{
    reject();
}

void TfrmSettings::btnOKClick(QObject* Sender)
{
    try {
        SaveDatabaseSettings(SettingsFilePath(),
            { dbServer->text().toStdString(), dbClientDLL->text().toStdString(),
                dbUserName->text().toStdString(), dbpassword->text().toStdString(),
                yrnCRMDB->text().toStdString() });
    } catch (const std::exception& e) {
        // The dialog stays open: the user can try again or cancel.
        platform::message_box::show(platform::message_box::Icon::error, e.what(), this);
        return;
    }
    reject();
}

void TfrmSettings::FormPaint(QObject* Sender)
{
    try {
        const DatabaseSettings values = LoadDatabaseSettings(SettingsFilePath(),
            { dbServer->text().toStdString(), dbClientDLL->text().toStdString(),
                dbUserName->text().toStdString(), dbpassword->text().toStdString(),
                yrnCRMDB->text().toStdString() });
        dbServer->setText(q(values.server));
        dbClientDLL->setText(q(values.client_library));
        dbUserName->setText(q(values.user));
        dbpassword->setText(q(values.password));
        yrnCRMDB->setText(q(values.database));
    } catch (const std::exception&) {
        // The fields keep what they show; the load is not repeated.
    }
}

bool AskSettingsInTerminal(std::istream& in, std::ostream& out, std::ostream& err, int input_fd)
{
    const std::string file = SettingsFilePath();
    DatabaseSettings values = LoadDatabaseSettings(file);
    std::string* targets[]
        = { &values.server, &values.client_library, &values.user, &values.password, &values.database };
    for (;;) {
        out << "Settings of " << file << " (Enter keeps the value in brackets):\n";
        for (int i = 0; i < 5; ++i) {
            const bool secret = targets[i] == &values.password;
            out << k_fields[i].label << "["
                << (secret ? std::string(targets[i]->empty() ? "" : "****") : *targets[i]) << "] "
                << std::flush;
            std::string line;
            bool got = false;
            if (secret) {
                EchoOff quiet(input_fd);
                got = static_cast<bool>(std::getline(in, line));
                if (quiet.active())
                    out << '\n';
            } else {
                got = static_cast<bool>(std::getline(in, line));
            }
            if (!got) {
                out << '\n';
                return false;
            }
            // Typed input ends its own line; piped input does not.
            if (!::isatty(input_fd))
                out << '\n';
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            if (!line.empty())
                *targets[i] = line;
        }
        try {
            SaveDatabaseSettings(file, values);
            return true;
        } catch (const std::exception& e) {
            err << e.what() << '\n';
        }
    }
}
