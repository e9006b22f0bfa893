// The enrolment dialog: loads or creates the account and domain keys in the
// program's folder, shows row 3 of CLOUDSTORE, drives the ACME client from its
// buttons, answers the HTTP-01 challenges and saves the PEM files the relay reads.
// Its controls are built by ufrmAcme_layout, its logic lives in
// TEnrolmentController (enrolment_controller.h); the handlers here ask the
// user, call the logic and show what it says.
//
// Threads: everything here runs on the main thread, except
// yrnTempServerCommandGet, which runs on the challenge server's connection
// threads. Those read the challenge tokens through the controller, under its
// lock, and hand their log lines to the main thread without waiting
// (switching the server off waits on the main thread for their end).
#pragma once

#include "acme/yrn_acme.h"
#include "db/uni.h"
#include "enrol/enrolment_controller.h"
#include "enrol/ufrmAcme_layout.h"
#include "enrol/yrnTempServer.h"

#include <QWidget>

#include <string>
#include <vector>

// The controls are built by BuildAcmeControls (ufrmAcme_layout.h).
class TfrmAcme : public QWidget, public TfrmAcmeControls {
    Q_OBJECT

public:
    explicit TfrmAcme(QWidget* parent = nullptr);
    ~TfrmAcme() noexcept override;

    TUniConnection dbCRM;
    TUniTransaction TransyrnCRM;
    TUniQuery qrySettings;
    // Before the server, whose connection threads read its challenge tokens.
    TEnrolmentController m_enrolment { qrySettings };
    // Off at start; connection threads run yrnTempServerCommandGet.
    TIdHTTPServer yrnTempServer;
    // Last, so that it goes first: its destructor waits for its requests,
    // whose events still reach the dialog.
    TYrnACME YrnACME1;

    void FormCreate(QObject* Sender);
    void LoadOrCreateKey(TStrings& Strings, const std::string& Name);
    void FormPaint(QObject* Sender);
    void dbCRMAfterConnect(QObject* Sender);
    void FormCloseQuery(QObject* Sender, bool& CanClose);
    // Key is a Qt key code, in-out; Shift the modifiers held.
    void FormKeyDown(QObject* Sender, int& Key, Qt::KeyboardModifiers Shift);
    void btRegisterClick(QObject* Sender);
    void btnLoadClick(QObject* Sender);
    void btnSaveClick(QObject* Sender);
    bool YrnACME1Password(TYrnACME* Sender, TKeyType KeyType, std::string& Password);
    void YrnACME1Certificate(TYrnACME* Sender, const TStrings& Certificate);
    void YrnACME1Error(TYrnACME* Sender, const std::string& Error);
    void YrnACME1Done(TYrnACME* Sender);
    void YrnACME1HttpChallenge(TYrnACME* Sender, const std::string& Domain, const std::string& Token,
        const std::string& Thumbprint, bool& Processed);
    void cbHTTPChallengesClick(QObject* Sender);
    void yrnTempServerCommandGet(
        TIdContext* AContext, TIdHTTPRequestInfo* ARequestInfo, TIdHTTPResponseInfo* AResponseInfo);

    // Tests: the URLs the two built-in environments stand for (empty: the
    // authority's own). Set before a button press.
    static void SetDirectoryURLs(const std::string& staging, const std::string& production);

    // The program's folder with a trailing delimiter.
    const std::string& DocumentFolder() const { return Fld_Document; }
    // True once a failed connection has ended the program.
    bool Terminated() const { return m_terminated; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    // The form's controls and components, wired to their events.
    void build_controls();
    void connect_controls();
    void set_up_database();
    void connect_component();
    // OnKeyOpened: the domain key's password goes to row 3 (a line in mmHTTP when it cannot).
    void key_opened(TKeyType KeyType, const std::string& Password);
    void set_results(const std::vector<std::string>& lines);
    void set_server_active(bool value);
    // Every request ends with an event, and the component publishes its order
    // URL before that: Finalize is enabled exactly while there is an order
    // to continue.
    void enable_finalize_for_order();
    // Queued to the main thread without waiting; dropped when the dialog is gone.
    void log_line(const std::string& line);
    std::vector<std::string> results_lines() const;

    class Prompts;

    std::string Fld_Document;
    // FormPaint runs on the first paint only.
    bool m_paint_hooked = true;
    bool m_terminated = false;
};
