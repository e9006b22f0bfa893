// The worker thread: start-up sequence, settings, certificate check, the
// watchdog that keeps the webhook server listening, and the hand-over of
// each payload to the database thread.
#include "relay/yrn_wa_thread.h"

#include "common/chatrelay_settings.h"
#include "common/helpers.h"
#include "common/settings_names.h"
#include "db/connection_settings.h"
#include "platform/ssl/openssl_kit.h"
#include "relay/msg_text.h"
#include "relay/payload_handler.h"

#include <openssl/ssl.h>

using platform::ssl::SslCtxPtr;

// Passes on the default watchdog period and no `today`, so the date comes from Date.
TYRNWAThread::TYRNWAThread(const std::string& aDocumentFolder, LogFunction log)
    : TYRNWAThread(aDocumentFolder, std::move(log), k_watchdog_period)
{
}

// An empty `today` falls back to Date; certificate_expires_soon compares ValidTo with whatever it
// returns.
TYRNWAThread::TYRNWAThread(const std::string& aDocumentFolder, LogFunction log,
    std::chrono::milliseconds watchdog_period, std::function<TDateTime()> today)
    : m_log(std::move(log))
    , FDocumentFolder(aDocumentFolder)
    , m_watchdog_period(watchdog_period)
    , m_today(today ? std::move(today) : std::function<TDateTime()>(&Date))
{
    // Called last, once every member above is set, because Execute reads them on the new thread.
    Start();
}

TYRNWAThread::~TYRNWAThread() noexcept
{
    // Execute checks Terminated only after each watchdog sleep, so WaitFor can block for up to one
    // `m_watchdog_period`.
    Terminate();
    WaitFor();
    // The server first: freeing it waits for the connection threads, which
    // still use the connection and the lock.
    try {
        FWAServer.reset();
    } catch (...) {
    }
    try {
        // The connection goes after the server, and each reset is caught on its own, so a failure
        // in one still lets the other run and the noexcept destructor never throws.
        FWAConnected.reset();
    } catch (...) {
    }
}

// True once start-up is over or the thread has ended, false on timeout. The early returns in
// Execute never set `m_startup_over`, so only `m_ended`, set in TerminateWA, releases the wait
// then.
bool TYRNWAThread::WaitForStartup(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(m_state_lock);
    return m_state_changed.wait_for(lock, timeout, [this] { return m_startup_over || m_ended; });
}

void TYRNWAThread::Execute()
{
    // Cleared by TerminateWA, which stops the watchdog from reactivating the server.
    FThreadRunning = true;
    OnTerminate = [this](TThread* Sender) { TerminateWA(Sender); };

    FWAConnected = std::make_unique<TUniConnection>();
    FWAConnected->LoginPrompt = false;
    FWAConnected->ProviderName = "Interbase";
    // Every payload closes the connection; the pool keeps that from costing
    // a new attachment each time.
    FWAConnected->Pooling = true;

    // Runs before the index builders start, so the connection they are given already carries the
    // file's database settings.
    ReadIniSettings();
    m_cloudlog_index.Start(*FWAConnected);
    m_whatsapp_ids.Start(*FWAConnected);

    m_log("Yrn CRM WhatsApp service is executed", k_information);

    TSSLCertInfo info;
    {
        // Makes sure the TLS library is usable before anything relies on it.
        SslCtxPtr tls(SSL_CTX_new(TLS_server_method()));
        if (!tls)
            return;

        try {
            ReadCertificateInfo(info);
        } catch (const EConvertError&) {
            // A certificate date that does not convert ends the worker
            // without an entry, as a TLS library that will not load does.
            return;
        }
        m_log(certificate_info_entry(info), k_information);
        if (certificate_expires_soon(info.ValidTo, m_today()))
            m_log("Yrn CRM WhatsApp SSL Certificate expires in 7 days", k_warning);
    }

    try {
        FWAServer = std::make_unique<TYRNFMCWhatsAppServer>();
        FWAServer->OnGetSSLPassword = [this](TCustomWebSocketServer* Sender, std::string& APassword) {
            DoGetSSLPassword(Sender, APassword);
        };
        FWAServer->OnRawMessage
            = [this](TCustomWhatsAppServer* Sender, const std::string& AMessage, bool& ABroadcast,
                  TWebhookVerdict& AVerdict) { ProcessWAMessage(Sender, AMessage, ABroadcast, AVerdict); };
        FWAServer->OnConnectionWarning
            = [this](TCustomWebSocketServer*, const std::string& AText) { m_log(AText, k_warning); };
        FWAServer->OnListenerLog
            = [this](TCustomWebSocketServer*, TListenerLogLevel ALevel, const std::string& AText) {
                  m_log(AText,
                      ALevel == TListenerLogLevel::Error         ? k_error
                          : ALevel == TListenerLogLevel::Warning ? k_warning
                                                                 : k_information);
              };
        setWASettings();
        FWAServer->SetCertificateFile(FDocumentFolder + "cert.pem");
        FWAServer->SetCertificateKeyfile(FDocumentFolder + "key.pem");
        FWAServer->SetRootCertificateFile(FDocumentFolder + "root.pem");
        // A failure here is only logged: the watchdog loop below keeps calling SetActive(true)
        // until the server listens.
        FWAServer->SetActive(true);
    } catch (const std::exception& e) {
        m_log(e.what(), k_error);
    }

    {
        std::lock_guard lock(m_state_lock);
        // Set even when the server failed to start, so WaitForStartup returns instead of timing
        // out.
        m_startup_over = true;
    }
    m_state_changed.notify_all();

    while (!Terminated()) {
        if (FThreadRunning && FWAServer && !FWAServer->Active()) {
            try {
                FWAServer->SetActive(true);
            } catch (const std::exception& e) {
                m_log(e.what(), k_error);
            }
        }
        // One uninterrupted wait: a stop is seen when it is over.
        std::this_thread::sleep_for(m_watchdog_period);
    }
}

// The file's values are laid over defaults taken from the live connection and the current
// password. On an exception nothing after the throw is applied, UseUnicode included, and Execute
// carries on.
void TYRNWAThread::ReadIniSettings()
{
    try {
        // Unlisted keys leave the provider's defaults, the check on and the key's password as it was.
        ChatrelaySettings defaults;
        defaults.database = connection_settings(*FWAConnected);
        defaults.ssl_password = FCertPassword;
        const ChatrelaySettings values
            = ReadChatrelaySettings(FDocumentFolder + settings::k_file_name, defaults);
        apply_database_settings(*FWAConnected, values.database);
        FFingerPrint = values.signature_check;
        FCertPassword = values.ssl_password;
        FWAConnected->SpecificOptions["UseUnicode"] = "True";
    } catch (const std::exception& e) {
        m_log(e.what(), k_error);
    }
}

void TYRNWAThread::setWASettings()
{
    if (!FWAServer)
        return;
    try {
        TUniQuery query;
        query.Connection = FWAConnected.get();
        query.SQL = "SELECT REFRESHKEY, PORTNO, SERVERHOOK, HOOKKEY, PASSWORD FROM CLOUDSTORE WHERE ID = 3";
        query.Prepare();
        query.Open();
        // With no stored row the server gets port 1337, path "webhook" and an empty key. An empty
        // key never validates, so with FingerPrint on every POST then fails the check.
        if (query.IsEmpty()) {
            FWAServer->SetPort(1337);
            FWAServer->SetPathName("webhook");
            FWAServer->SetVerifyToken("");
            FCertPassword.clear();
            FRefreshKey.clear();
            FWAServer->SetRefreshKey("");
        } else {
            FWAServer->SetPort(query.FieldByName("PORTNO").AsInteger());
            FWAServer->SetPathName(query.FieldByName("SERVERHOOK").AsString());
            FWAServer->SetVerifyToken(query.FieldByName("HOOKKEY").AsString());
            // A password from the settings file wins; the stored one is used only when the file
            // gave none.
            if (Trim(FCertPassword).empty())
                FCertPassword = ScramblePassword(Trim(query.FieldByName("PASSWORD").AsString()));
            FRefreshKey = Trim(query.FieldByName("REFRESHKEY").AsString());
            FWAServer->SetRefreshKey(FRefreshKey);
        }
        query.Close();
    } catch (const std::exception& e) {
        m_log(std::string("ERROR: Setting WA Server options ") + e.what(), k_error);
    }
    // Outside the try, so the file's check flag reaches the server even when the query failed.
    FWAServer->SetFingerPrint(FFingerPrint);
}

void TYRNWAThread::ProcessWAMessage(
    TCustomWhatsAppServer* Sender, const std::string& AMessage, bool& ABroadcast, TWebhookVerdict& AVerdict)
{
    // Payloads are never broadcast. A blank body or a failed signature returns with Redeliver
    // still false; the core then answers 404 for the failed check.
    ABroadcast = false;
    try {
        if (Trim(AMessage).empty())
            return;
        if (!AVerdict.LastError.empty()) {
            m_log("Message validation failed: " + AVerdict.LastError, k_warning);
            return;
        }
        m_log("Received message: " + AMessage, k_information);

        PayloadHandler payload(
            { *FWAConnected, FInDoubtRows, m_cloudlog_index, m_whatsapp_ids, m_log }, AMessage);
        // Handling and closing run on the database thread under FConnectionLock. That lock is
        // shared with TerminateWA, so the connection is never closed in the middle of a payload.
        // Pooling keeps the close cheap.
        const PayloadHandler::Outcome outcome = m_database_thread.Run([&] {
            std::lock_guard lock(FConnectionLock);
            const PayloadHandler::Outcome handled = payload.handle();
            FWAConnected->Close();
            return handled;
        });
        // Logged after the run, outside the lock, so logging does not hold up the next payload.
        for (const auto& entry : payload.saved_entries())
            m_log(entry, k_information);
        // Only a Redeliver outcome asks for a 500. An exception skips this line, and the verdict
        // keeps whatever it held.
        AVerdict.Redeliver = outcome == PayloadHandler::Outcome::Redeliver;
    } catch (...) {
        // The handler never lets a failure reach the server.
    }
}

void TYRNWAThread::DoGetSSLPassword(TCustomWebSocketServer* Sender, std::string& APassword)
{
    // Either the settings file's password or the one setWASettings took from the database.
    APassword = FCertPassword;
}

void TYRNWAThread::TerminateWA(TThread* Sender)
{
    FThreadRunning = false;
    if (FWAConnected) {
        // Taking the lock makes the close wait for a payload in progress to finish.
        std::lock_guard lock(FConnectionLock);
        FWAConnected->Close();
    }
    {
        std::lock_guard lock(m_state_lock);
        m_ended = true;
    }
    m_state_changed.notify_all();
}

void TYRNWAThread::ReadCertificateInfo(TSSLCertInfo& info)
{
    ::ReadCertificateInfo(FDocumentFolder, info, m_log);
}
