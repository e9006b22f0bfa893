// The settings dialog, the one part of the relay with widgets.
#include "relay/ufrmsettings.h"

#include "platform/os/message_box.h"
#include "relay/document_folder.h"
#include "relay/settings_prompt.h"
#include "ui/dialog_font.h"
#include "ui/file_prompt.h"
#include "ui/focus_next_control.h"

#include <QAction>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>

// Nothing in this module sets or reads it; exec_settings_dialog uses an instance of its own.
TfrmSettings* frmSettings = nullptr;

namespace {

constexpr char k_caption[] = "Yrn CRM Whats App Server";

// The edits beside the labels of k_settings_labels, in that order.
struct FieldLayout {
    int top;
    int width;
    const char* cue;
};

// Tops step by 27 pixels from 16 to 124; labels sit at x 16 and edits at x 151 with these widths,
// and the buttons at y 159 fall below the last edit, which ends at 124 + 21 = 145.
constexpr FieldLayout k_fields[] = {
    { 16, 193, "Firebird Server" },
    { 43, 498, "Firebird Client DLL" },
    { 70, 193, "User Name" },
    { 97, 193, "User Password" },
    { 124, 498, "Yrn CRM database location " },
};

// Reads the bytes as UTF-8.
QString q(const std::string& text)
{
    return QString::fromStdString(text);
}

bool is_enter(int key)
{
    return key == Qt::Key_Return || key == Qt::Key_Enter;
}

} // namespace

void exec_settings_dialog()
{
    // A stack instance: exec blocks until accept or reject, and the dialog is freed when this
    // function returns.
    TfrmSettings dialog;
    dialog.exec();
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

    // These three arrays and k_fields must keep the order of k_settings_labels, since one index
    // joins a label, its edit, the edit's name and its layout.
    QLabel** labels[] = { &Label1, &Label2, &Label3, &Label4, &Label5 };
    QLineEdit** edits[] = { &dbServer, &dbClientDLL, &dbUserName, &dbpassword, &yrnCRMDB };
    const char* edit_names[] = { "dbServer", "dbClientDLL", "dbUserName", "dbpassword", "yrnCRMDB" };
    for (int i = 0; i < 5; ++i) {
        QLabel* label = new QLabel(k_settings_labels[i], this);
        label->setObjectName(QString("Label%1").arg(i + 1));
        label->move(16, k_fields[i].top);
        label->adjustSize();
        // The height is forced to 13 after adjustSize, so only the width follows the label's text.
        label->resize(label->width(), 13);
        *labels[i] = label;

        QLineEdit* edit = new QLineEdit(this);
        edit->setObjectName(edit_names[i]);
        edit->setGeometry(151, k_fields[i].top, k_fields[i].width, 21);
        edit->setPlaceholderText(k_fields[i].cue);
        // Every edit routes its keys through eventFilter, so the form's handler sees each key
        // before the edit does.
        edit->installEventFilter(this);
        *edits[i] = edit;
    }
    dbpassword->setEchoMode(QLineEdit::Password);
    dbpassword->setStyleSheet("lineedit-password-character: 42");

    ImageList1 = QIcon(style()->standardIcon(QStyle::SP_DirOpenIcon).pixmap(16, 16));
    // The folder icon sits inside the end of the client library edit and opens the file prompt
    // when triggered.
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
        // The buttons pass through eventFilter too, which is where Enter on a focused button
        // becomes a click.
        button->installEventFilter(this);
    }
    connect(btnOK, &QPushButton::clicked, this, [this] { btnOKClick(btnOK); });
    connect(btnCancel, &QPushButton::clicked, this, [this] { btnCancelClick(btnCancel); });

    // Tab follows the five edits in label order, then OK, then Cancel.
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
    // Only key presses are handled here; every other event goes to QDialog's filter unchanged.
    if (event->type() != QEvent::KeyPress)
        return QDialog::eventFilter(watched, event);
    auto* key_event = static_cast<QKeyEvent*>(event);
    int key = key_event->key();
    // The form sees every key before the focused control.
    FormKeyDown(this, key, key_event->modifiers());
    // FormKeyDown sets key to 0 once it has handled the key (Esc), which ends the key's delivery
    // here.
    if (key == 0)
        return true;
    if (is_edit(watched)) {
        // Every edit shares the Enter handler named after the first edit; that handler never
        // clears key, so after focus moves the event still goes on to QDialog's filter.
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

// Keys that reach the dialog itself, including those its children leave unhandled, also pass
// FormKeyDown.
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
    // The flag is cleared before FormPaint runs, so a failing load or a later repaint never runs
    // it again.
    if (m_paint_hooked) {
        m_paint_hooked = false;
        FormPaint(this);
    }
    QDialog::paintEvent(event);
}

void TfrmSettings::FormKeyDown(QObject* Sender, int& Key, Qt::KeyboardModifiers Shift)
{
    // Esc rejects the dialog and consumes the key; every other key is left as it is.
    if (Key == Qt::Key_Escape) {
        reject();
        Key = 0;
    }
}

void TfrmSettings::dbServerKeyDown(QObject* Sender, int& Key, Qt::KeyboardModifiers Shift)
{
    // Enter moves the focus on; all other keys are left untouched.
    if (is_enter(Key))
        FocusNextControl(this);
}

void TfrmSettings::dbClientDLLRightButtonClick(QObject* Sender)
{
    try {
        // The first filter matches any name that begins with the library's .so name, versioned
        // ones included.
        const ui::file_prompt::Request request {
            "Select Firebird Client DLL",
            { { "Firebird Client DLL", { "libfbclient.so*" } }, { "All Files", { "*" } } },
        };
        // A cancelled prompt gives no value and leaves the edit as it was.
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
        // All five edits are saved in label order, the password as typed.
        SaveDatabaseSettings(SettingsFilePath(),
            { dbServer->text().toStdString(), dbClientDLL->text().toStdString(),
                dbUserName->text().toStdString(), dbpassword->text().toStdString(),
                yrnCRMDB->text().toStdString() });
    } catch (const std::exception& e) {
        // The dialog stays open: the user can try again or cancel.
        platform::message_box::show(platform::message_box::Icon::error, e.what(), this);
        return;
    }
    // A successful save also closes with reject, so exec returns Rejected whether OK or Cancel was
    // used.
    reject();
}

void TfrmSettings::FormPaint(QObject* Sender)
{
    try {
        // What the edits show on the first paint is passed along with the settings file path.
        const DatabaseSettings values = LoadDatabaseSettings(SettingsFilePath(),
            { dbServer->text().toStdString(), dbClientDLL->text().toStdString(),
                dbUserName->text().toStdString(), dbpassword->text().toStdString(),
                yrnCRMDB->text().toStdString() });
        // Each edit is overwritten with the loaded value, in label order.
        dbServer->setText(q(values.server));
        dbClientDLL->setText(q(values.client_library));
        dbUserName->setText(q(values.user));
        dbpassword->setText(q(values.password));
        yrnCRMDB->setText(q(values.database));
    } catch (const std::exception&) {
        // The fields keep what they show; the load is not repeated.
    }
}
