// The enrolment dialog: its controls, start-up, keys, ACME buttons and PEM files.
#include "enrol/ufrmAcme.h"

#include "common/chatrelay_settings.h"
#include "common/helpers.h"
#include "common/settings_names.h"
#include "db/connection_settings.h"
#include "enrol/app_exception.h"
#include "enrol/enrolment_controller.h"
#include "enrol/input_query.h"
#include "enrol/program_file.h"
#include "enrol/text_file.h"
#include "enrol/ufrmAcme_layout.h"
#include "enrol/yrnTaskDialog.h"
#include "platform/os/synchronize.h"
#include "ui/file_prompt.h"
#include "util/text.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>

#include <filesystem>

namespace {

// The domain key: the relay opens it with the password stored in row 3.
constexpr char k_domain_key_file[] = "key.pem";

QString q(const std::string& text)
{
    return QString::fromStdString(text);
}

// An information box with OK alone; its result is not looked at.
void notice(const std::string& text)
{
    ShowTaskMessage("", "", text, Buttons(cbOK), tiInformation, k_id_none);
}

// Yes and a box that could not be shown both count as consent.
bool confirmed(const std::string& text)
{
    return ShowTaskMessage("", "", text, Buttons(cbYes, cbNo), tiQuestion, k_id_no) != k_id_no;
}

void show_box(const TBox& box)
{
    // Any kind other than error or warning is shown with the information icon.
    const TTaskDialogIcon icon = box.Kind == TBoxKind::error ? tiError
        : box.Kind == TBoxKind::warning                      ? tiWarning
                                                             : tiInformation;
    ShowTaskMessage("", "", box.Text, Buttons(cbOK), icon, k_id_none);
}

// Tests point the built-in environments at a local authority.
std::string g_directory_urls[2];

// The error_code form means an unreadable path counts as missing instead of throwing.
bool file_exists(const std::string& name)
{
    std::error_code error;
    return std::filesystem::exists(name, error);
}

} // namespace

// The logic's questions, asked with the dialog's boxes.
class TfrmAcme::Prompts final : public TEnrolmentPrompts {
public:
    // Holds the form by reference, so each instance lives only for the call that makes it, as in
    // LoadOrCreateKey and btnSaveClick.
    explicit Prompts(TfrmAcme& form)
        : m_form(form)
    {
    }

    bool Confirm(const std::string& Text) override { return confirmed(Text); }
    void Show(const TBox& Box) override { show_box(Box); }
    bool Input(const std::string& Caption, const std::string& Prompt, std::string& Value) override
    {
        return InputQuery(Caption, Prompt, Value, true, &m_form);
    }
    bool KeyPassword(TKeyType KeyType, std::string& Password) override
    {
        // Goes through the same handler as the component's OnPassword, so the row-3 post after the
        // box happens here too.
        return m_form.YrnACME1Password(&m_form.YrnACME1, KeyType, Password);
    }

private:
    TfrmAcme& m_form;
};

TfrmAcme::TfrmAcme(QWidget* parent)
    : QWidget(parent,
        Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint
            | Qt::WindowCloseButtonHint)
{
    // Controls, database objects and component events are all set up before FormCreate reads the
    // contact box and loads the keys.
    build_controls();
    // Filtering at the application level lets eventFilter see key presses in every child control.
    qApp->installEventFilter(this);
    // The component's events reach the main thread through Qt's event loop.
    platform::SetWakeMainThread([] {
        // Each wake request posts CheckSynchronize to the application's queue, so the component's
        // queued events run on the main thread at the loop's next turn.
        QMetaObject::invokeMethod(
            qApp, [] { platform::CheckSynchronize(); }, Qt::QueuedConnection);
    });
    Guarded([this] { FormCreate(this); });
}

TfrmAcme::~TfrmAcme() noexcept
{
    qApp->removeEventFilter(this);
    // The challenge server stops first, then the settings query, then the connection the query
    // runs on.
    yrnTempServer.SetActive(false);
    qrySettings.Close();
    dbCRM.Close();
}

void TfrmAcme::build_controls()
{
    BuildAcmeControls(*this, *this);
    connect_controls();
    set_up_database();
    connect_component();
}

void TfrmAcme::connect_controls()
{
    // textEdited fires only for the user's typing, so filling the box in dbCRMAfterConnect does
    // not count as an edit of row 3.
    connect(dbServerURL, &QLineEdit::textEdited, this,
        [this](const QString& text) { Guarded([&] { m_enrolment.SettingsEdited(text.toStdString()); }); });
    // The three ACME buttons share one handler, which tells them apart by Sender.
    for (QPushButton* acme_button : { btRegister, btFinalize, btUnregister })
        connect(acme_button, &QPushButton::clicked, this,
            [this, acme_button] { Guarded([&] { btRegisterClick(acme_button); }); });
    connect(cbHTTPChallenges, &QCheckBox::clicked, this,
        [this] { Guarded([this] { cbHTTPChallengesClick(cbHTTPChallenges); }); });
    connect(btnLoad, &QPushButton::clicked, this, [this] { Guarded([this] { btnLoadClick(btnLoad); }); });
    connect(btnSave, &QPushButton::clicked, this, [this] { Guarded([this] { btnSaveClick(btnSave); }); });
}

// The database objects of the form.
void TfrmAcme::set_up_database()
{
    dbCRM.ProviderName = "InterBase";
    dbCRM.LoginPrompt = false;
    dbCRM.Username = "SYSDBA";
    dbCRM.DefaultTransaction = &TransyrnCRM;
    dbCRM.AfterConnect = [this] { dbCRMAfterConnect(this); };
    TransyrnCRM.DefaultConnection = &dbCRM;
    qrySettings.Connection = &dbCRM;
    qrySettings.Transaction = &TransyrnCRM;
    qrySettings.UpdateTransaction = &TransyrnCRM;
    qrySettings.SQL = "SELECT * FROM CLOUDSTORE WHERE ID = 3;";
    qrySettings.UpdatingTable = "CLOUDSTORE";
    // ID as the key field lets posted edits find row 3 of CLOUDSTORE again.
    qrySettings.KeyFields = "ID";
}

// The events of the ACME client and of the challenge server.
void TfrmAcme::connect_component()
{
    // The handler's result is the component's answer, which is false when the user cancelled the
    // box.
    YrnACME1.SetOnPassword([this](TYrnACME* sender, TKeyType type, std::string& password) {
        return YrnACME1Password(sender, type, password);
    });
    YrnACME1.SetOnHttpChallenge([this](TYrnACME* sender, const std::string& domain, const std::string& token,
                                    const std::string& thumbprint, bool& processed) {
        YrnACME1HttpChallenge(sender, domain, token, thumbprint, processed);
    });
    YrnACME1.SetOnCertificate(
        [this](TYrnACME* sender, const TStrings& certificate) { YrnACME1Certificate(sender, certificate); });
    YrnACME1.SetOnError([this](TYrnACME* sender, const std::string& error) { YrnACME1Error(sender, error); });
    YrnACME1.SetOnDone([this](TYrnACME* sender) { YrnACME1Done(sender); });
    YrnACME1.SetOnKeyOpened(
        [this](TYrnACME*, TKeyType type, const std::string& password) { key_opened(type, password); });
    // OnCommandGet runs on the challenge server's connection threads, not on the main thread.
    yrnTempServer.OnCommandGet
        = [this](TIdContext* context, TIdHTTPRequestInfo* request, TIdHTTPResponseInfo* response) {
              yrnTempServerCommandGet(context, request, response);
          };
}

void TfrmAcme::SetDirectoryURLs(const std::string& staging, const std::string& production)
{
    // Slot 0 is staging and slot 1 production; an empty URL keeps the component's own directory
    // for that environment.
    g_directory_urls[0] = staging;
    g_directory_urls[1] = production;
}

bool TfrmAcme::eventFilter(QObject* watched, QEvent* event)
{
    // Key preview: the form sees every key pressed in its controls first.
    if (event->type() == QEvent::KeyPress && watched->isWidgetType()
        && static_cast<QWidget*>(watched)->window() == this) {
        auto* key_event = static_cast<QKeyEvent*>(event);
        int key = key_event->key();
        Guarded([&] { FormKeyDown(this, key, key_event->modifiers()); });
        // FormKeyDown sets key to 0 when it has handled the press, and the event is then consumed
        // so the focused control does not act on it too; Escape, for example, only closes the
        // dialog.
        if (key == 0)
            return true;
    }
    return QWidget::eventFilter(watched, event);
}

void TfrmAcme::paintEvent(QPaintEvent* event)
{
    QWidget::paintEvent(event);
    // The flag is cleared before FormPaint runs, so a repaint while its box is open does not run
    // it again.
    if (m_paint_hooked) {
        m_paint_hooked = false;
        Guarded([this] { FormPaint(this); });
    }
}

void TfrmAcme::closeEvent(QCloseEvent* event)
{
    // can_close starts true, and only FormCloseQuery can clear it.
    bool can_close = true;
    Guarded([&] { FormCloseQuery(this, can_close); });
    if (can_close)
        event->accept();
    else
        event->ignore();
}

void TfrmAcme::FormCreate(QObject* Sender)
{
    // Fld_Document is joined directly to file names below, such as settings::k_file_name, so it
    // keeps its trailing delimiter.
    Fld_Document = FixPathDelimiter(std::filesystem::path(ProgramFile()).parent_path().string(), 0);

    const std::string ini_name = Fld_Document + settings::k_file_name;
    if (file_exists(ini_name)) {
        // The connection's current settings and the contact box's text are passed in as the
        // defaults.
        ChatrelaySettings defaults;
        defaults.database = connection_settings(dbCRM);
        defaults.acme_email = edtContact->text().toStdString();
        const ChatrelaySettings values = ReadChatrelaySettings(ini_name, defaults);
        apply_database_settings(dbCRM, values.database);
        dbCRM.ProviderName = "Interbase";
        edtContact->setText(q(values.acme_email));
    } else {
        // Without the settings file, start-up continues after the notice, using the connection as
        // set_up_database left it.
        notice("This must be run from the same folder as the Yrn CRM WA Service\r\r"
               "The settings file chatrelay.ini is missing");
    }

    // A failed OpenSSL start is reported but does not stop start-up.
    if (!OpenSSLWorks())
        ShowTaskMessage("", "", "Can not initialise OpenSSL - DLLs may not be present", Buttons(cbOK),
            tiError, k_id_none);

    TStrings key;
    LoadOrCreateKey(key, "account.key");
    YrnACME1.SetAccountKey(key);
    // The list is cleared between the two loads so that the domain key's lines do not follow the
    // account key's.
    key.clear();
    LoadOrCreateKey(key, k_domain_key_file);
    YrnACME1.SetDomainKey(key);
}

void TfrmAcme::LoadOrCreateKey(TStrings& Strings, const std::string& Name)
{
    Prompts prompts(*this);
    m_enrolment.LoadOrCreateKey(Fld_Document, Strings, Name, prompts);
}

void TfrmAcme::FormPaint(QObject* Sender)
{
    try {
        // The connection opens once the dialog is painting; on success, dbCRMAfterConnect fills
        // the domain box.
        dbCRM.Open();
    } catch (const std::exception& e) {
        notice(std::string("Failed to connect to your Yrn CRM Database \r\r") + e.what());
        // On failure the dialog hides and the event loop is asked to end with 0, which main then
        // returns.
        m_terminated = true;
        hide();
        QCoreApplication::exit(0);
    }
}

void TfrmAcme::dbCRMAfterConnect(QObject* Sender)
{
    // The query is prepared and opened only after the connection is up, and then the domain box
    // takes row 3's SERVERURL.
    qrySettings.Prepare();
    qrySettings.Open();
    dbServerURL->setText(q(m_enrolment.DomainName()));
}

void TfrmAcme::FormCloseQuery(QObject* Sender, bool& CanClose)
{
    // A request waiting on the network would keep the program alive, with
    // no window, until its time-outs run out.
    YrnACME1.AbortRequests();
    // Next the challenge server stops, a pending row-3 edit is posted, and only the contact e-mail
    // section of the settings file is written back.
    set_server_active(false);
    m_enrolment.PostSettings();
    try {
        ChatrelaySettings values;
        values.acme_email = edtContact->text().toStdString();
        WriteChatrelaySettings(Fld_Document + settings::k_file_name, values, SettingsSection::acme_email);
    } catch (...) {
        // The dialog closes all the same.
    }
    qrySettings.Close();
    dbCRM.Close();
}

void TfrmAcme::FormKeyDown(QObject* Sender, int& Key, Qt::KeyboardModifiers Shift)
{
    if (Key == Qt::Key_Escape) {
        // Escape closes the dialog, and a key of 0 tells eventFilter to swallow the press.
        close();
        Key = 0;
    }
}

void TfrmAcme::set_results(const std::vector<std::string>& lines)
{
    QStringList text;
    for (const auto& line : lines)
        text << q(line);
    cxResults->setPlainText(text.join('\n'));
}

std::vector<std::string> TfrmAcme::results_lines() const
{
    return util::split_lines(cxResults->toPlainText().toStdString());
}

void TfrmAcme::btnLoadClick(QObject* Sender)
{
    const ui::file_prompt::Request request {
        "Load a certificate",
        { { "Certificat", { "*.pem" } }, { "All files", { "*" } } },
        "cert.pem",
        "PEM",
    };
    // When no file is chosen, as on Cancel, the results stay untouched.
    const auto chosen = ui::file_prompt::get_open_file_name(this, request);
    if (!chosen)
        return;
    TextLines file;
    // A folder, pipe or device is refused with a box and leaves the memo as it was; any other load
    // failure empties the memo and passes the exception on.
    try {
        file = LoadLinesFromFile(*chosen);
    } catch (const ENotRegularFile&) {
        ShowTaskMessage("", "", "Cannot load " + *chosen + "\r\rIt is not a regular file", Buttons(cbOK),
            tiError, k_id_none);
        return;
    } catch (...) {
        set_results({});
        throw;
    }
    set_results(file.lines);
    // A loaded certificate can be revoked, because Unregister sends the memo's text.
    btUnregister->setEnabled(true);
}

void TfrmAcme::btnSaveClick(QObject* Sender)
{
    Prompts prompts(*this);
    // Save gets the memo's text as typed, and the memo changes only when Save put the key in front
    // of the results.
    const TSaveOutcome outcome
        = m_enrolment.Save(Fld_Document, cxResults->toPlainText().toStdString(), prompts);
    if (outcome.Results)
        set_results(*outcome.Results);
    if (outcome.Box)
        show_box(*outcome.Box);
}

void TfrmAcme::btRegisterClick(QObject* Sender)
{
    m_enrolment.PostSettings();
    const int index
        = edtStaging->findText(edtStaging->currentText(), Qt::MatchExactly | Qt::MatchCaseSensitive);
    // The environment follows the entry's position: index 0 is staging, and any other, including
    // -1 when the text is not in the list, is production. The directory URL in the same slot
    // overrides it when set.
    const TEnvironment environment = index == 0 ? TEnvironment::StagingV2 : TEnvironment::ProductionV2;
    YrnACME1.SetEnvironment(environment);
    if (const std::string& url = g_directory_urls[index == 0 ? 0 : 1]; !url.empty())
        YrnACME1.SetDirectory(url);
    YrnACME1.SetDomainName(m_enrolment.DomainName());
    YrnACME1.SetContactEmail(edtContact->text().toStdString());
    // Each line of the alt names box becomes one subject alternative name.
    YrnACME1.SetSubjectAltNames(util::split_lines(edtAltNames->toPlainText().toStdString()));

    if (Sender == btRegister) {
        notice(cbHTTPChallenges->isChecked()
                ? "This application will become a HTTP server to process the ACME challenges for Lets "
                  "Encrypt. "
                  "Please ensure that your routing is going to this machine and port no 80, otherwise the "
                  "challenges will fail"
                : "Your current web server must be able to handle the challenge response from ACME to create "
                  "the "
                  "expected responses");
        // The challenge server runs only when the checkbox asks for HTTP challenges, and it is
        // started before RegisterDomain is called.
        set_server_active(cbHTTPChallenges->isChecked());
        YrnACME1.RegisterDomain();
    } else if (Sender == btUnregister) {
        // Unregister revokes using the memo's lines joined with CR LF.
        YrnACME1.UnregisterDomain(JoinLines(results_lines()), 0);
    } else if (Sender == btFinalize) {
        YrnACME1.FinalizeDomain();
    }
}

bool TfrmAcme::YrnACME1Password(TYrnACME* Sender, TKeyType KeyType, std::string& Password)
{
    const std::string kind = KeyType == ktDomain ? "Domain" : "Account";
    // The caption and prompt name the key, for example "Domain Key" and "Domain password", and the
    // input is masked.
    const bool entered = InputQuery(kind + " Key", kind + " password", Password, true, this);
    // The pending row-3 edit is posted whether or not a password was entered.
    m_enrolment.PostSettings();
    return entered;
}

void TfrmAcme::key_opened(TKeyType KeyType, const std::string& Password)
{
    // The controller gets the component's current domain key lines; a non-empty result is a line
    // for the log memo.
    const std::string line = m_enrolment.KeyOpened(KeyType, Password, YrnACME1.DomainKey());
    if (!line.empty())
        mmHTTP->appendPlainText(q(line));
}

void TfrmAcme::YrnACME1Certificate(TYrnACME* Sender, const TStrings& Certificate)
{
    // Finalize follows the order, the chain goes into the memo, and Save and Unregister become
    // usable.
    enable_finalize_for_order();
    set_results(Certificate);
    btnSave->setEnabled(true);
    btUnregister->setEnabled(true);
    notice("Save the certificate to cert.pem and root.pem");
}

void TfrmAcme::YrnACME1Error(TYrnACME* Sender, const std::string& Error)
{
    enable_finalize_for_order();
    mmHTTP->appendPlainText(q(Error));
    ShowTaskMessage("", "", Error, Buttons(cbOK), tiWarning, k_id_none);
}

void TfrmAcme::YrnACME1Done(TYrnACME* Sender)
{
    enable_finalize_for_order();
    notice(TEnrolmentController::DoneText(YrnACME1.OrderStatus(), YrnACME1.OrderURL()));
}

void TfrmAcme::YrnACME1HttpChallenge(TYrnACME* Sender, const std::string& Domain, const std::string& Token,
    const std::string& Thumbprint, bool& Processed)
{
    // The token is stored for AnswerChallenge. Processed is true only while this program's server
    // is running to answer it, and Finalize becomes usable.
    m_enrolment.RecordChallenge(Domain, Token, Thumbprint);
    Processed = yrnTempServer.Active();
    btFinalize->setEnabled(true);
}

void TfrmAcme::enable_finalize_for_order()
{
    // A registration begins by forgetting the earlier order; one that was
    // refused leaves none to finalize.
    btFinalize->setEnabled(!YrnACME1.OrderURL().empty());
}

void TfrmAcme::cbHTTPChallengesClick(QObject* Sender)
{
    // Ticking or clearing the box starts or stops the server at once.
    set_server_active(cbHTTPChallenges->isChecked());
}

void TfrmAcme::set_server_active(bool value)
{
    if (yrnTempServer.Active() != value)
        yrnTempServer.SetActive(value);
}

void TfrmAcme::log_line(const std::string& line)
{
    // This is called from connection threads, so the append is queued to the dialog's thread; line
    // is captured by value because the caller's string may be gone by then.
    QMetaObject::invokeMethod(
        this, [this, line] { mmHTTP->appendPlainText(q(line)); }, Qt::QueuedConnection);
}

void TfrmAcme::yrnTempServerCommandGet(
    TIdContext* AContext, TIdHTTPRequestInfo* ARequestInfo, TIdHTTPResponseInfo* AResponseInfo)
{
    try {
        // The URI is logged before it is answered, and each challenge answered adds its own log
        // line.
        const std::string& uri = ARequestInfo->URI;
        log_line(uri);
        const TChallengeAnswer answer = m_enrolment.AnswerChallenge(uri);
        AResponseInfo->ContentType = answer.ContentType;
        AResponseInfo->ContentText = answer.ContentText;
        for (const std::string& line : answer.LogLines)
            log_line(line);
    } catch (const std::exception& e) {
        // Any std::exception becomes a 500 response whose body is the exception's text.
        AResponseInfo->ResponseNo = 500;
        AResponseInfo->ContentType = "text/html";
        AResponseInfo->ContentText = e.what();
    }
}
