// The enrolment dialog's logic: keys, row 3, challenge tokens and Save.
#include "enrol/enrolment_controller.h"

#include "common/helpers.h"
#include "enrol/text_file.h"
#include "util/text.h"

#include <algorithm>
#include <filesystem>
#include <utility>

namespace {

// The begin marker of a PKCS#1 RSA private key, without its dashes.
constexpr char k_private_key_marker[] = "BEGIN RSA PRIVATE KEY";
// The domain key: the relay opens it with the password stored in row 3.
constexpr char k_domain_key_file[] = "key.pem";

// Shown when the domain key's password has characters that the settings row cannot hold back; the
// list of those characters follows the final colon.
constexpr char k_unstorable_password[]
    = "This password cannot be stored in CLOUDSTORE for the relay, which would read it back as another "
      "text. A password may hold only characters of Windows-1252, and may not begin or end with a blank, a "
      "control character, \"ß\" or any of \"à\" to \"ÿ\".\r\rCharacters that cannot be "
      "stored here: ";

TBox notice(const std::string& text)
{
    return { TBoxKind::information, text };
}

// Save refused: nothing has been written.
TBox refusal(const std::string& text)
{
    return { TBoxKind::error, text + "\r\rcert.pem and root.pem have not been changed" };
}

bool file_exists(const std::string& name)
{
    std::error_code error;
    // The error_code overload reports a failed check as not existing instead of throwing.
    return std::filesystem::exists(name, error);
}

// Each entry is one character as its own text, and its first byte decides the wording. A blank
// reads "a blank", a tab reads "the control character 9", and anything else is quoted.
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

TEnrolmentController::TEnrolmentController(TUniQuery& Settings)
    : m_settings(Settings)
{
}

// Loads Folder+Name into Strings when it holds a private key. Otherwise, once the user agrees, it
// asks for a password and writes a new 4096-bit RSA key there. If the user declines, Strings is
// left empty when the file was unreadable, and left as it was when there was no file.
void TEnrolmentController::LoadOrCreateKey(
    const std::string& Folder, TStrings& Strings, const std::string& Name, TEnrolmentPrompts& Prompts)
{
    const std::string file = Folder + Name;
    std::string question = "Would you like to create the private key '" + Name + "' ?";
    if (file_exists(file)) {
        Strings = LoadLinesFromFile(file).lines;
        if (HoldsPrivateKey(Strings))
            return;
        // An empty or cut-short file would only fail later, at Register.
        Strings.clear();
        question = "The key file " + file + " holds no private key that can be read.\r\r" + question;
    }
    if (!Prompts.Confirm(question))
        return;
    std::string password;
    // Asks again until the password is acceptable or the user cancels; any password is accepted
    // for keys other than key.pem.
    for (;;) {
        password.clear();
        if (!Prompts.Input("Protect your key with a password", "Password for " + Name, password))
            return;
        // Only the domain key's password goes to row 3, where the relay must read it back.
        const std::vector<std::string> unstorable
            = Name == k_domain_key_file ? UnstorablePasswordCharacters(password) : std::vector<std::string>();
        if (unstorable.empty())
            break;
        Prompts.Show(
            { TBoxKind::warning, std::string(k_unstorable_password) + shown_characters(unstorable) });
    }
    // The new key fills Strings first and is then written to the file.
    TYrnACME::GeneraRSAKey(Strings, password, 4096);
    SaveLinesToFiles({ file }, Strings);
}

std::string TEnrolmentController::KeyOpened(
    TKeyType KeyType, const std::string& Password, const TStrings& DomainKey)
{
    // Only the domain key is remembered and stored. The result is empty when all is well or
    // nothing is stored, and a warning text when the password cannot go into the row.
    if (KeyType != ktDomain)
        return {};
    // Save checks its pair against this key without asking again.
    const std::string key_text = JoinLines(DomainKey);
    // The callback returns the password already given, so reading the key never prompts.
    const platform::ssl::PkeyPtr key = ReadPrivateKey(key_text, [&] { return std::optional(Password); });
    if (key)
        RememberOpenedKey(PrivateKeyBlock(key_text), key.get());
    // PASSWORD is what the relay opens key.pem with: only a password that has
    // opened the domain key belongs there, and only one that reads back whole.
    if (!m_settings.Active())
        return {};
    if (!UnstorablePasswordCharacters(Password).empty())
        return "The password of key.pem cannot be stored in CLOUDSTORE, so PASSWORD is left as "
               "it was: the relay needs it as SSLPWD in chatrelay.ini";
    try {
        const TDataSetState state = m_settings.State();
        // A row already being edited or inserted is reused. Otherwise an empty settings query gets
        // a new row, and a non-empty one edits its current row.
        if (state != TDataSetState::dsEdit && state != TDataSetState::dsInsert) {
            if (m_settings.IsEmpty())
                m_settings.Append();
            else
                m_settings.Edit();
        }
        m_settings.FieldByName("PASSWORD").SetAsString(ScramblePassword(Password));
    } catch (...) {
        // Stored at a later post, or not at all.
    }
    // The post runs even when the assignment failed, so any other pending change is still written.
    PostSettings();
    return {};
}

std::string TEnrolmentController::DomainName() const
{
    // Empty when the settings query is closed or has no row.
    return m_settings.Active() && !m_settings.IsEmpty() ? m_settings.FieldByName("SERVERURL").AsString()
                                                        : std::string();
}

void TEnrolmentController::SettingsEdited(const std::string& Text)
{
    if (!m_settings.Active())
        return;
    // The first edit opens the row; later edits reuse it until PostSettings writes it.
    if (m_settings.State() == TDataSetState::dsBrowse) {
        if (m_settings.IsEmpty())
            m_settings.Append();
        else
            m_settings.Edit();
    }
    m_settings.FieldByName("SERVERURL").SetAsString(Text);
}

void TEnrolmentController::PostSettings() noexcept
{
    // Posts only a pending change, and swallows every error so that the call stays noexcept.
    try {
        const TDataSetState state = m_settings.State();
        if (state == TDataSetState::dsEdit || state == TDataSetState::dsInsert)
            m_settings.Post();
    } catch (...) {
        // The edit stays pending; the next post tries again.
    }
}

void TEnrolmentController::RecordChallenge(
    const std::string& Domain, const std::string& Token, const std::string& Thumbprint)
{
    // FChallenges and FThumbprint are shared with AnswerChallenge, and both methods take
    // FChallengeLock before touching them.
    std::lock_guard lock(FChallengeLock);
    auto entry = std::find_if(FChallenges.begin(), FChallenges.end(),
        [&](const TChallenge& challenge) { return challenge.Domain == Domain; });
    // Each domain has one entry, so a new token for a known domain replaces the old one. The
    // thumbprint is shared by all entries, and the latest call sets it.
    if (entry == FChallenges.end())
        entry = FChallenges.insert(FChallenges.end(), TChallenge { Domain, {} });
    entry->Token = Token;
    FThumbprint = Thumbprint;
}

TChallengeAnswer TEnrolmentController::AnswerChallenge(const std::string& URI) const
{
    std::vector<TChallenge> matched;
    std::string thumbprint;
    {
        // Matches and the thumbprint are copied under the lock, and the answer is built after it
        // is released.
        std::lock_guard lock(FChallengeLock);
        for (const auto& challenge : FChallenges)
            if (URI == "/.well-known/acme-challenge/" + challenge.Token)
                matched.push_back(challenge);
        thumbprint = FThumbprint;
    }
    TChallengeAnswer answer;
    // Every match yields the same content, token plus thumbprint, because its token equals the
    // path; each match still adds its own log line.
    for (const auto& challenge : matched) {
        answer.ContentType = "application/octet-stream";
        answer.ContentText = challenge.Token + "." + thumbprint;
        answer.LogLines.push_back(
            "Challenge for " + challenge.Domain + " : " + challenge.Token + "." + thumbprint);
    }
    if (matched.empty()) {
        // The HTTP server's own answer to a request that set nothing.
        answer.ContentType = "text/html";
        answer.ContentText = "<HTML><BODY><B>200 OK</B></BODY></HTML>";
    }
    return answer;
}

TSaveOutcome TEnrolmentController::Save(
    const std::string& Folder, const std::string& ResultsText, TEnrolmentPrompts& Prompts)
{
    TSaveOutcome outcome;
    // Blank results write nothing and give a notice rather than an error.
    if (Trim(ResultsText).empty()) {
        outcome.Box = notice("There is no certificate to save");
        return outcome;
    }
    std::vector<std::string> lines = util::split_lines(ResultsText);
    const std::optional<TFirstCertificate> certificate = FirstCertificate(JoinLines(lines));
    if (!certificate) {
        outcome.Box = refusal("The results hold no certificate");
        return outcome;
    }
    if (!Prompts.Confirm("This will save your certificate to the cert.pem and root.pem files\r\r"
                         "Do you wish to contine"))
        return outcome;
    // Results that carry their own private key are checked against that key. Otherwise key.pem
    // from Folder is checked and put in front of the results, separated by a line holding one
    // blank, so both written files contain the key.
    const bool has_key = std::any_of(lines.begin(), lines.end(),
        [](const std::string& line) { return line.find(k_private_key_marker) != std::string::npos; });
    if (has_key) {
        outcome.Box = KeyMismatch(lines, *certificate, "private key in the results", Prompts);
        if (outcome.Box)
            return outcome;
    } else {
        const std::string key_file = Folder + k_domain_key_file;
        std::vector<std::string> with_key = LoadLinesFromFile(key_file).lines;
        outcome.Box = KeyMismatch(with_key, *certificate, "key file " + key_file, Prompts);
        if (outcome.Box)
            return outcome;
        with_key.emplace_back(" ");
        with_key.insert(with_key.end(), lines.begin(), lines.end());
        lines = std::move(with_key);
        // Results is set only on this path, so it carries the combined text; when the results have
        // their own key it stays at its default.
        outcome.Results = lines;
    }
    // A write error is shown as a notice with its message and is not rethrown.
    try {
        SaveLinesToFiles({ Folder + "cert.pem", Folder + "root.pem" }, lines);
        outcome.Box = notice("PEM certificate files have been created");
    } catch (const std::exception& e) {
        outcome.Box = notice(std::string("Problem saving PEM files \r\r") + e.what());
    }
    return outcome;
}

std::optional<TBox> TEnrolmentController::KeyMismatch(const TStrings& KeyLines,
    const TFirstCertificate& Certificate, const std::string& KeyName, TEnrolmentPrompts& Prompts)
{
    const std::string text = JoinLines(KeyLines);
    const std::string block = PrivateKeyBlock(text);
    const std::string certificate = " the certificate \"" + Certificate.Subject + "\"";
    EVP_PKEY* key = nullptr;
    platform::ssl::PkeyPtr read;
    // A remembered key is used only for an identical, non-empty private-key block, so the same key
    // is never asked for twice.
    if (m_opened_key && !block.empty() && block == m_opened_key_block) {
        key = m_opened_key.get();
    } else {
        bool asked = false;
        read = ReadPrivateKey(text, [&]() -> std::optional<std::string> {
            asked = true;
            std::string password;
            if (!Prompts.KeyPassword(ktDomain, password))
                return std::nullopt;
            return password;
        });
        // The wording tells a wrong password, when the callback was called, apart from a key that
        // could not be read at all.
        if (!read)
            return refusal("The " + KeyName
                + (asked ? " does not open with the password given"
                         : " holds no private key that can be read")
                + ", so it cannot be checked against" + certificate);
        // Only a key that needed a password is remembered.
        if (asked)
            RememberOpenedKey(block, read.get());
        key = read.get();
    }
    if (!KeyMatchesCertificate(key, Certificate.Certificate.get()))
        return refusal("The " + KeyName + " does not match" + certificate);
    return std::nullopt;
}

void TEnrolmentController::RememberOpenedKey(const std::string& Block, EVP_PKEY* Key)
{
    // Only the public part is kept, which is enough to match a certificate. The block is cleared
    // when that part is missing, so an old block cannot match.
    m_opened_key = PublicPart(Key);
    m_opened_key_block = m_opened_key ? Block : std::string();
}

std::string TEnrolmentController::DoneText(TACMEOrderStatus Status, const std::string& OrderURL)
{
    // Maps the order status to the hint shown when a request finishes; an unknown status shows the
    // order URL.
    switch (Status) {
    case osNone:
        return "Request done";
    case osPending:
        return "Call FinalizeDomain when the Challenges are processed";
    case osReady:
        return "Call FinalizeDomain to finalize the Order";
    case osValid:
        return "Call FinalizeDomain to get the Certificat";
    case osInvalid:
        return "The challenge failed, call FinalizeDomain to get the error or RegisterDomain to start a new "
               "Challenge";
    case osExpired:
        return "The certificat has expired, you should call RegisterDomain to renew it";
    case osRevoked:
        return "The certificat is revoked";
    default:
        return "Unknow error, check OrderURL (" + OrderURL + ")";
    }
}
