// The logic behind the enrolment dialog, without a window: the two key files,
// the dialog's edits of CLOUDSTORE row 3, the challenge tokens that the
// challenge server answers with, the checks and the writing of Save, and the
// texts the dialog shows for an order's state. The dialog asks the user and
// shows the boxes; this decides what they say.
//
// Threads: everything runs on the main thread except AnswerChallenge, which
// the challenge server's connection threads call. The tokens and the
// thumbprint are shared under a lock of their own.
#pragma once

#include "acme/yrn_acme.h"
#include "db/uni.h"
#include "enrol/pem_pair.h"

#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct TChallenge {
    std::string Domain;
    std::string Token;
};

enum class TBoxKind { information, warning, error };

// A box to show: its kind and its text.
struct TBox {
    TBoxKind Kind = TBoxKind::information;
    std::string Text;
};

// The questions the logic asks on its way, answered by the dialog's boxes.
class TEnrolmentPrompts {
public:
    virtual ~TEnrolmentPrompts() = default;
    // A question box, Yes and No: false only when it was answered No.
    virtual bool Confirm(const std::string& Text) = 0;
    // A box shown on the way (OK only).
    virtual void Show(const TBox& Box) = 0;
    // A masked input box; false on Cancel.
    virtual bool Input(const std::string& Caption, const std::string& Prompt, std::string& Value) = 0;
    // A key's password, asked as the component's OnPassword asks it.
    virtual bool KeyPassword(TKeyType KeyType, std::string& Password) = 0;
};

// What Save ended with: the results' new lines when the key was put in front
// of them, and the box to show (none when the user said No).
struct TSaveOutcome {
    std::optional<std::vector<std::string>> Results;
    std::optional<TBox> Box;
};

// The challenge server's answer to one request target.
struct TChallengeAnswer {
    std::string ContentType;
    std::string ContentText;
    // One line for each challenge answered.
    std::vector<std::string> LogLines;
};

class TEnrolmentController {
public:
    // Settings is the dialog's query of row 3.
    explicit TEnrolmentController(TUniQuery& Settings);

    // Keys: Folder is the program's folder with its trailing delimiter.
    // Loads the key file, or offers to create it; Strings stays empty when
    // the user declines.
    void LoadOrCreateKey(
        const std::string& Folder, TStrings& Strings, const std::string& Name, TEnrolmentPrompts& Prompts);
    // OnKeyOpened: remembers the domain key's public half for Save, and
    // stores the password in row 3. The line for the log memo when it cannot
    // be stored; empty otherwise.
    std::string KeyOpened(TKeyType KeyType, const std::string& Password, const TStrings& DomainKey);

    // Row 3: SERVERURL, empty without a row; the domain box's edit; posts a
    // pending edit or insert (a failure is ignored).
    std::string DomainName() const;
    void SettingsEdited(const std::string& Text);
    void PostSettings() noexcept;

    // The challenge tokens, one per domain.
    void RecordChallenge(const std::string& Domain, const std::string& Token, const std::string& Thumbprint);
    TChallengeAnswer AnswerChallenge(const std::string& URI) const;

    // Save of the results' text into cert.pem and root.pem in Folder.
    TSaveOutcome Save(const std::string& Folder, const std::string& ResultsText, TEnrolmentPrompts& Prompts);

    // The box text that follows a request's end.
    static std::string DoneText(TACMEOrderStatus Status, const std::string& OrderURL);

private:
    // Whether the key of the lines is the certificate's; when not, the box
    // that says which (KeyName: "key file <path>" or "private key in the results").
    std::optional<TBox> KeyMismatch(const TStrings& KeyLines, const TFirstCertificate& Certificate,
        const std::string& KeyName, TEnrolmentPrompts& Prompts);
    // The public half of an encrypted key that a password has opened.
    void RememberOpenedKey(const std::string& Block, EVP_PKEY* Key);

    TUniQuery& m_settings;

    std::vector<TChallenge> FChallenges;
    std::string FThumbprint;
    // Guards FChallenges and FThumbprint.
    mutable std::mutex FChallengeLock;

    // The last encrypted key opened with a password (its PEM block) and its
    // public half, so that Save can check the pair without asking again.
    std::string m_opened_key_block;
    platform::ssl::PkeyPtr m_opened_key;
};
