// The enrolment dialog: its controls, start-up, keys, ACME buttons and PEM files.
#include "enrol/ufrmAcme.h"

#include "common/helpers.h"
#include "common/ini_file.h"
#include "common/settings_names.h"
#include "common/util/text.h"
#include "db/connection_settings.h"
#include "enrol/app_exception.h"
#include "enrol/input_query.h"
#include "enrol/program_file.h"
#include "enrol/ufrmAcme_layout.h"
#include "enrol/yrnTaskDialog.h"
#include "platform/os/synchronize.h"
#include "ui/file_prompt.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>

#include <algorithm>
#include <filesystem>
#include <optional>

namespace {

// The begin marker of a PKCS#1 RSA private key, without its dashes.
constexpr char k_private_key_marker[] = "BEGIN RSA PRIVATE KEY";
// The domain key: the relay opens it with the password stored in row 3.
constexpr char k_domain_key_file[] = "key.pem";

QString q(const std::string& text)
{
    return QString::fromStdString(text);
}

void notice(const std::string& text)
{
    ShowTaskMessage("", "", text, Buttons(cbOK), tiInformation, k_id_none);
}

// Yes and a box that could not be shown both count as consent.
bool confirmed(const std::string& text)
{
    return ShowTaskMessage("", "", text, Buttons(cbYes, cbNo), tiQuestion, k_id_no) != k_id_no;
}

constexpr char k_unstorable_password[]
    = "This password cannot be stored in CLOUDSTORE for the relay, which would read it back as another "
      "text. A password may hold only characters of Windows-1252, and may not begin or end with a blank, a "
      "control character, \"ß\" or any of \"à\" to \"ÿ\".\r\rCharacters that cannot be "
      "stored here: ";

// Save refused: nothing has been written.
void refuse_save(const std::string& text)
{
    ShowTaskMessage(
        "", "", text + "\r\rcert.pem and root.pem have not been changed", Buttons(cbOK), tiError, k_id_none);
}

// Tests point the built-in environments at a local authority.
std::string g_directory_urls[2];

bool file_exists(const std::string& name)
{
    std::error_code error;
    return std::filesystem::exists(name, error);
}

std::string shown_characters(const std::vector<std::string>& characters)
{
    std::string text;
    for (const std::string& c : characters) {
        if (!text.empty())
            text += ", ";
        const auto b = static_cast<unsigned char>(c.front());
        if (b == ' ')
            text += "a blank";
        else if (b < ' ' || b == 0x7F)
            text += "the control character " + std::to_string(b);
        else
            text += "\"" + c + "\"";
    }
    return text;
}

} // namespace

TfrmAcme::TfrmAcme(QWidget* parent)
    : QWidget(parent,
        Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint
            | Qt::WindowCloseButtonHint)
{
    build_controls();
    qApp->installEventFilter(this);
    // The component's events reach the main thread through Qt's event loop.
    platform::SetWakeMainThread([] {
        QMetaObject::invokeMethod(
            qApp, [] { platform::CheckSynchronize(); }, Qt::QueuedConnection);
    });
    Guarded([this] { FormCreate(this); });
}

TfrmAcme::~TfrmAcme() noexcept
{
    qApp->removeEventFilter(this);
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
    connect(dbServerURL, &QLineEdit::textEdited, this,
        [this](const QString& text) { Guarded([&] { settings_edited(text); }); });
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
    qrySettings.KeyFields = "ID";
}

// The events of the ACME client and of the challenge server.
void TfrmAcme::connect_component()
{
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
    yrnTempServer.OnCommandGet
        = [this](TIdContext* context, TIdHTTPRequestInfo* request, TIdHTTPResponseInfo* response) {
              yrnTempServerCommandGet(context, request, response);
          };
}

void TfrmAcme::SetDirectoryURLs(const std::string& staging, const std::string& production)
{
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
        if (key == 0)
            return true;
    }
    return QWidget::eventFilter(watched, event);
}

void TfrmAcme::paintEvent(QPaintEvent* event)
{
    QWidget::paintEvent(event);
    if (m_paint_hooked) {
        m_paint_hooked = false;
        Guarded([this] { FormPaint(this); });
    }
}

void TfrmAcme::closeEvent(QCloseEvent* event)
{
    bool can_close = true;
    Guarded([&] { FormCloseQuery(this, can_close); });
    if (can_close)
        event->accept();
    else
        event->ignore();
}

void TfrmAcme::FormCreate(QObject* Sender)
{
    Fld_Document = FixPathDelimiter(std::filesystem::path(ProgramFile()).parent_path().string(), 0);

    const std::string ini_name = Fld_Document + settings::k_file_name;
    if (file_exists(ini_name)) {
        apply_database_settings(dbCRM, ini_name);
        dbCRM.ProviderName = "Interbase";
        const TIniFile ini(ini_name);
        if (ini.ValueExists(settings::k_section_acme, settings::k_key_email))
            edtContact->setText(q(ini.ReadString(settings::k_section_acme, settings::k_key_email, "")));
    } else {
        notice("This must be run from the same folder as the Yrn CRM WA Service\r\r"
               "The settings file chatrelay.ini is missing");
    }

    if (!OpenSSLWorks())
        ShowTaskMessage("", "", "Can not initialise OpenSSL - DLLs may not be present", Buttons(cbOK),
            tiError, k_id_none);

    TStrings key;
    LoadOrCreateKey(key, "account.key");
    YrnACME1.SetAccountKey(key);
    key.clear();
    LoadOrCreateKey(key, k_domain_key_file);
    YrnACME1.SetDomainKey(key);
}

void TfrmAcme::LoadOrCreateKey(TStrings& Strings, const std::string& Name)
{
    const std::string file = Fld_Document + Name;
    std::string question = "Would you like to create the private key '" + Name + "' ?";
    if (file_exists(file)) {
        Strings = LoadLinesFromFile(file).lines;
        if (HoldsPrivateKey(Strings))
            return;
        // An empty or cut-short file would only fail later, at Register.
        Strings.clear();
        question = "The key file " + file + " holds no private key that can be read.\r\r" + question;
    }
    if (!confirmed(question))
        return;
    std::string password;
    for (;;) {
        password.clear();
        if (!InputQuery("Protect your key with a password", "Password for " + Name, password, true, this))
            return;
        // Only the domain key's password goes to row 3, where the relay must read it back.
        const std::vector<std::string> unstorable
            = Name == k_domain_key_file ? UnstorablePasswordCharacters(password) : std::vector<std::string>();
        if (unstorable.empty())
            break;
        ShowTaskMessage("", "", std::string(k_unstorable_password) + shown_characters(unstorable),
            Buttons(cbOK), tiWarning, k_id_none);
    }
    TYrnACME::GeneraRSAKey(Strings, password, 4096);
    SaveLinesToFiles({ file }, Strings);
}

void TfrmAcme::FormPaint(QObject* Sender)
{
    try {
        dbCRM.Open();
    } catch (const std::exception& e) {
        notice(std::string("Failed to connect to your Yrn CRM Database \r\r") + e.what());
        m_terminated = true;
        hide();
        QCoreApplication::exit(0);
    }
}

void TfrmAcme::dbCRMAfterConnect(QObject* Sender)
{
    qrySettings.Prepare();
    qrySettings.Open();
    dbServerURL->setText(
        qrySettings.IsEmpty() ? QString() : q(qrySettings.FieldByName("SERVERURL").AsString()));
}

void TfrmAcme::settings_edited(const QString& text)
{
    if (!qrySettings.Active())
        return;
    if (qrySettings.State() == TDataSetState::dsBrowse) {
        if (qrySettings.IsEmpty())
            qrySettings.Append();
        else
            qrySettings.Edit();
    }
    qrySettings.FieldByName("SERVERURL").SetAsString(text.toStdString());
}

void TfrmAcme::post_settings() noexcept
{
    try {
        const TDataSetState state = qrySettings.State();
        if (state == TDataSetState::dsEdit || state == TDataSetState::dsInsert)
            qrySettings.Post();
    } catch (...) {
        // The edit stays pending; the next post tries again.
    }
}

void TfrmAcme::FormCloseQuery(QObject* Sender, bool& CanClose)
{
    // A request waiting on the network would keep the program alive, with
    // no window, until its time-outs run out.
    YrnACME1.AbortRequests();
    set_server_active(false);
    post_settings();
    try {
        TIniFile ini(Fld_Document + settings::k_file_name);
        ini.WriteString(settings::k_section_acme, settings::k_key_email, edtContact->text().toStdString());
        ini.UpdateFile();
    } catch (...) {
        // The dialog closes all the same.
    }
    qrySettings.Close();
    dbCRM.Close();
}

void TfrmAcme::FormKeyDown(QObject* Sender, int& Key, Qt::KeyboardModifiers Shift)
{
    if (Key == Qt::Key_Escape) {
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
    const auto chosen = ui::file_prompt::get_open_file_name(this, request);
    if (!chosen)
        return;
    TextLines file;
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
    btUnregister->setEnabled(true);
}

void TfrmAcme::btnSaveClick(QObject* Sender)
{
    if (Trim(cxResults->toPlainText().toStdString()).empty()) {
        notice("There is no certificate to save");
        return;
    }
    std::vector<std::string> lines = results_lines();
    const std::optional<TFirstCertificate> certificate = FirstCertificate(JoinLines(lines));
    if (!certificate) {
        refuse_save("The results hold no certificate");
        return;
    }
    if (!confirmed("This will save your certificate to the cert.pem and root.pem files\r\r"
                   "Do you wish to contine"))
        return;
    const bool has_key = std::any_of(lines.begin(), lines.end(),
        [](const std::string& line) { return line.find(k_private_key_marker) != std::string::npos; });
    if (has_key) {
        if (!key_fits(lines, *certificate, "private key in the results"))
            return;
    } else {
        const std::string key_file = Fld_Document + k_domain_key_file;
        std::vector<std::string> with_key = LoadLinesFromFile(key_file).lines;
        if (!key_fits(with_key, *certificate, "key file " + key_file))
            return;
        with_key.emplace_back(" ");
        with_key.insert(with_key.end(), lines.begin(), lines.end());
        lines = std::move(with_key);
        set_results(lines);
    }
    try {
        SaveLinesToFiles({ Fld_Document + "cert.pem", Fld_Document + "root.pem" }, lines);
        notice("PEM certificate files have been created");
    } catch (const std::exception& e) {
        notice(std::string("Problem saving PEM files \r\r") + e.what());
    }
}

bool TfrmAcme::key_fits(
    const TStrings& KeyLines, const TFirstCertificate& Certificate, const std::string& KeyName)
{
    const std::string text = JoinLines(KeyLines);
    const std::string block = PrivateKeyBlock(text);
    const std::string certificate = " the certificate \"" + Certificate.Subject + "\"";
    EVP_PKEY* key = nullptr;
    platform::ssl::PkeyPtr read;
    if (m_opened_key && !block.empty() && block == m_opened_key_block) {
        key = m_opened_key.get();
    } else {
        bool asked = false;
        read = ReadPrivateKey(text, [&]() -> std::optional<std::string> {
            asked = true;
            std::string password;
            if (!YrnACME1Password(&YrnACME1, ktDomain, password))
                return std::nullopt;
            return password;
        });
        if (!read) {
            refuse_save("The " + KeyName
                + (asked ? " does not open with the password given"
                         : " holds no private key that can be read")
                + ", so it cannot be checked against" + certificate);
            return false;
        }
        if (asked)
            remember_opened_key(block, read.get());
        key = read.get();
    }
    if (!KeyMatchesCertificate(key, Certificate.Certificate.get())) {
        refuse_save("The " + KeyName + " does not match" + certificate);
        return false;
    }
    return true;
}

void TfrmAcme::remember_opened_key(const std::string& Block, EVP_PKEY* Key)
{
    m_opened_key = PublicPart(Key);
    m_opened_key_block = m_opened_key ? Block : std::string();
}

void TfrmAcme::btRegisterClick(QObject* Sender)
{
    post_settings();
    const int index
        = edtStaging->findText(edtStaging->currentText(), Qt::MatchExactly | Qt::MatchCaseSensitive);
    const TEnvironment environment = index == 0 ? TEnvironment::StagingV2 : TEnvironment::ProductionV2;
    YrnACME1.SetEnvironment(environment);
    if (const std::string& url = g_directory_urls[index == 0 ? 0 : 1]; !url.empty())
        YrnACME1.SetDirectory(url);
    YrnACME1.SetDomainName(qrySettings.Active() && !qrySettings.IsEmpty()
            ? qrySettings.FieldByName("SERVERURL").AsString()
            : std::string());
    YrnACME1.SetContactEmail(edtContact->text().toStdString());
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
        set_server_active(cbHTTPChallenges->isChecked());
        YrnACME1.RegisterDomain();
    } else if (Sender == btUnregister) {
        YrnACME1.UnregisterDomain(JoinLines(results_lines()), 0);
    } else if (Sender == btFinalize) {
        YrnACME1.FinalizeDomain();
    }
}

bool TfrmAcme::YrnACME1Password(TYrnACME* Sender, TKeyType KeyType, std::string& Password)
{
    const std::string kind = KeyType == ktDomain ? "Domain" : "Account";
    const bool entered = InputQuery(kind + " Key", kind + " password", Password, true, this);
    post_settings();
    return entered;
}

void TfrmAcme::key_opened(TKeyType KeyType, const std::string& Password)
{
    if (KeyType != ktDomain)
        return;
    // Save checks its pair against this key without asking again.
    const std::string key_text = JoinLines(YrnACME1.DomainKey());
    const platform::ssl::PkeyPtr key = ReadPrivateKey(key_text, [&] { return std::optional(Password); });
    if (key)
        remember_opened_key(PrivateKeyBlock(key_text), key.get());
    // PASSWORD is what the relay opens key.pem with: only a password that has
    // opened the domain key belongs there, and only one that reads back whole.
    if (!qrySettings.Active())
        return;
    if (!UnstorablePasswordCharacters(Password).empty()) {
        mmHTTP->appendPlainText(
            "The password of key.pem cannot be stored in CLOUDSTORE, so PASSWORD is left as "
            "it was: the relay needs it as SSLPWD in chatrelay.ini");
        return;
    }
    try {
        const TDataSetState state = qrySettings.State();
        if (state != TDataSetState::dsEdit && state != TDataSetState::dsInsert) {
            if (qrySettings.IsEmpty())
                qrySettings.Append();
            else
                qrySettings.Edit();
        }
        qrySettings.FieldByName("PASSWORD").SetAsString(ScramblePassword(Password));
    } catch (...) {
        // Stored at a later post, or not at all.
    }
    post_settings();
}

void TfrmAcme::YrnACME1Certificate(TYrnACME* Sender, const TStrings& Certificate)
{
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
    switch (YrnACME1.OrderStatus()) {
    case osNone:
        notice("Request done");
        break;
    case osPending:
        notice("Call FinalizeDomain when the Challenges are processed");
        break;
    case osReady:
        notice("Call FinalizeDomain to finalize the Order");
        break;
    case osValid:
        notice("Call FinalizeDomain to get the Certificat");
        break;
    case osInvalid:
        notice("The challenge failed, call FinalizeDomain to get the error or RegisterDomain to start a new "
               "Challenge");
        break;
    case osExpired:
        notice("The certificat has expired, you should call RegisterDomain to renew it");
        break;
    case osRevoked:
        notice("The certificat is revoked");
        break;
    default:
        notice("Unknow error, check OrderURL (" + YrnACME1.OrderURL() + ")");
        break;
    }
}

void TfrmAcme::YrnACME1HttpChallenge(TYrnACME* Sender, const std::string& Domain, const std::string& Token,
    const std::string& Thumbprint, bool& Processed)
{
    {
        std::lock_guard lock(FChallengeLock);
        auto entry = std::find_if(FChallenges.begin(), FChallenges.end(),
            [&](const TChallenge& challenge) { return challenge.Domain == Domain; });
        if (entry == FChallenges.end())
            entry = FChallenges.insert(FChallenges.end(), TChallenge { Domain, {} });
        entry->Token = Token;
        FThumbprint = Thumbprint;
    }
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
    set_server_active(cbHTTPChallenges->isChecked());
}

void TfrmAcme::set_server_active(bool value)
{
    if (yrnTempServer.Active() != value)
        yrnTempServer.SetActive(value);
}

void TfrmAcme::log_line(const std::string& line)
{
    QMetaObject::invokeMethod(
        this, [this, line] { mmHTTP->appendPlainText(q(line)); }, Qt::QueuedConnection);
}

void TfrmAcme::yrnTempServerCommandGet(
    TIdContext* AContext, TIdHTTPRequestInfo* ARequestInfo, TIdHTTPResponseInfo* AResponseInfo)
{
    try {
        const std::string& uri = ARequestInfo->URI;
        log_line(uri);
        std::vector<TChallenge> matched;
        std::string thumbprint;
        {
            std::lock_guard lock(FChallengeLock);
            for (const auto& challenge : FChallenges)
                if (uri == "/.well-known/acme-challenge/" + challenge.Token)
                    matched.push_back(challenge);
            thumbprint = FThumbprint;
        }
        for (const auto& challenge : matched) {
            AResponseInfo->ContentType = "application/octet-stream";
            AResponseInfo->ContentText = challenge.Token + "." + thumbprint;
            log_line("Challenge for " + challenge.Domain + " : " + challenge.Token + "." + thumbprint);
        }
        if (matched.empty()) {
            // The HTTP server's own answer to a request that set nothing.
            AResponseInfo->ContentType = "text/html";
            AResponseInfo->ContentText = "<HTML><BODY><B>200 OK</B></BODY></HTML>";
        }
    } catch (const std::exception& e) {
        AResponseInfo->ResponseNo = 500;
        AResponseInfo->ContentType = "text/html";
        AResponseInfo->ContentText = e.what();
    }
}
