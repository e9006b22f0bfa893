// The enrolment logic without a window: Save's checks and files, the key
// files at start, row 3 and the challenge tokens.
#include "enrol/enrolment_controller.h"

#include "common/helpers.h"
#include "enrol/text_file.h"
#include "support/crm_fixture.h"
#include "support/test_support.h"
#include "util/text.h"

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr char k_right_password[] = "tls-test-password";
constexpr char k_unchanged[] = "\r\rcert.pem and root.pem have not been changed";

// The boxes answered in turn, and every question asked, in order.
class Prompts : public TEnrolmentPrompts {
public:
    std::deque<bool> confirms;
    std::deque<std::optional<std::string>> inputs; // nothing: Cancel
    std::deque<std::optional<std::string>> passwords;
    std::vector<std::string> asked;

    bool Confirm(const std::string& Text) override
    {
        asked.push_back("confirm: " + Text);
        const bool answer = !confirms.empty() && confirms.front();
        if (!confirms.empty())
            confirms.pop_front();
        return answer;
    }
    void Show(const TBox& Box) override { asked.push_back("show: " + Box.Text); }
    bool Input(const std::string& Caption, const std::string& Prompt, std::string& Value) override
    {
        asked.push_back("input: " + Caption + " / " + Prompt);
        return take(inputs, Value);
    }
    bool KeyPassword(TKeyType KeyType, std::string& Password) override
    {
        asked.emplace_back(KeyType == ktDomain ? "password: Domain" : "password: Account");
        return take(passwords, Password);
    }

private:
    static bool take(std::deque<std::optional<std::string>>& answers, std::string& value)
    {
        if (answers.empty() || !answers.front()) {
            if (!answers.empty())
                answers.pop_front();
            return false;
        }
        value = *answers.front();
        answers.pop_front();
        return true;
    }
};

// tls/cert.pem holds the fixture key, then its chain.
std::string chain_text()
{
    const std::string text = test::read_file(test::data_path("tls/cert.pem"));
    return text.substr(text.find("-----BEGIN CERTIFICATE-----"));
}

std::vector<std::string> lines_of(const fs::path& file)
{
    return LoadLinesFromFile(file.string()).lines;
}

class EnrolmentController : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_crm.emplace(m_dir.path() / "db");
        m_crm->configure(m_connection);
        m_connection.ProviderName = "InterBase";
        m_connection.LoginPrompt = false;
        m_connection.DefaultTransaction = &m_transaction;
        m_transaction.DefaultConnection = &m_connection;
        m_settings.Connection = &m_connection;
        m_settings.Transaction = &m_transaction;
        m_settings.UpdateTransaction = &m_transaction;
        m_settings.SQL = "SELECT * FROM CLOUDSTORE WHERE ID = 3;";
        m_settings.UpdatingTable = "CLOUDSTORE";
        m_settings.KeyFields = "ID";
    }
    void TearDown() override
    {
        m_settings.Close();
        m_connection.Close();
    }

    void open_row_three()
    {
        m_connection.Open();
        m_settings.Prepare();
        m_settings.Open();
    }
    std::string column(const std::string& name) const
    {
        const auto row = m_crm->rows("SELECT " + name + " FROM CLOUDSTORE WHERE ID = 3")[0];
        const auto value = row.find(name);
        return value == row.end() ? std::string("(null)") : value->second;
    }
    std::string folder() const { return FixPathDelimiter(m_dir.path().string(), 0); }
    fs::path file(const std::string& name) const { return m_dir.path() / name; }
    void copy_key(const char* fixture, const char* name = "key.pem") const
    {
        fs::copy_file(
            test::data_path(std::string("tls/") + fixture), file(name), fs::copy_options::overwrite_existing);
    }

    test::TempDir m_dir;
    std::optional<test::CrmDatabase> m_crm;
    TUniConnection m_connection;
    TUniTransaction m_transaction;
    TUniQuery m_settings;
    TEnrolmentController m_controller { m_settings };
};

TEST_F(EnrolmentController, SaveChecksTheResultsAndTheKeyBeforeItWritesBothFiles)
{
    const std::string chain = chain_text();
    const std::string keyed = test::read_file(test::data_path("tls/cert.pem"));
    const std::string other_key = test::read_file(test::data_path("tls/other_key.pem"));
    const std::string key_file = file("key.pem").string();
    const struct {
        const char* name;
        std::string results;
        const char* key_fixture; // key.pem of the folder
        bool agree;
        bool confirm_asked;
        TBoxKind kind;
        std::string box; // its beginning; empty: no box
        bool written;
        bool key_put_in_front;
    } cases[] = {
        { "blank", " \n\t\n", "key.pem", true, false, TBoxKind::information,
            "There is no certificate to save", false, false },
        { "no certificate", "some text\n", "key.pem", true, false, TBoxKind::error,
            std::string("The results hold no certificate") + k_unchanged, false, false },
        { "answered No", chain, "key.pem", false, true, TBoxKind::information, "", false, false },
        { "key in the results", keyed, "other_key.pem", true, true, TBoxKind::information,
            "PEM certificate files have been created", true, false },
        { "key of the folder", chain, "key.pem", true, true, TBoxKind::information,
            "PEM certificate files have been created", true, true },
        { "other key of the folder", chain, "other_key.pem", true, true, TBoxKind::error,
            "The key file " + key_file + " does not match the certificate \"", false, false },
        { "other key in the results", other_key + chain, "key.pem", true, true, TBoxKind::error,
            "The private key in the results does not match the certificate \"", false, false },
    };
    for (const auto& c : cases) {
        fs::remove(file("cert.pem"));
        fs::remove(file("root.pem"));
        copy_key(c.key_fixture);
        Prompts prompts;
        prompts.confirms = { c.agree };
        TEnrolmentController controller(m_settings);
        const TSaveOutcome outcome = controller.Save(folder(), c.results, prompts);

        // Only the question is asked: no key here needs a password.
        EXPECT_EQ(prompts.asked.size(), c.confirm_asked ? 1U : 0U) << c.name;
        EXPECT_EQ(outcome.Box.has_value(), !c.box.empty()) << c.name;
        if (outcome.Box && !c.box.empty()) {
            EXPECT_EQ(outcome.Box->Kind, c.kind) << c.name;
            EXPECT_TRUE(outcome.Box->Text.starts_with(c.box)) << outcome.Box->Text;
            if (c.kind == TBoxKind::error) {
                EXPECT_TRUE(outcome.Box->Text.ends_with(k_unchanged)) << outcome.Box->Text;
            }
        }
        EXPECT_EQ(fs::exists(file("cert.pem")), c.written) << c.name;
        EXPECT_EQ(fs::exists(file("root.pem")), c.written) << c.name;
        if (c.written) {
            std::vector<std::string> expected;
            if (c.key_put_in_front) {
                expected = lines_of(file("key.pem"));
                expected.emplace_back(" ");
            }
            const std::vector<std::string> results = util::split_lines(c.results);
            expected.insert(expected.end(), results.begin(), results.end());
            EXPECT_EQ(lines_of(file("cert.pem")), expected) << c.name;
            EXPECT_EQ(test::read_file(file("cert.pem")), test::read_file(file("root.pem"))) << c.name;
        }
        EXPECT_EQ(outcome.Results.has_value(), c.key_put_in_front) << c.name;
        if (outcome.Results && c.written) {
            EXPECT_EQ(*outcome.Results, lines_of(file("cert.pem"))) << c.name;
        }
    }
}

TEST_F(EnrolmentController, AnEncryptedKeyIsAskedForUntilItOpensAndThenKnownAgain)
{
    copy_key("key_encrypted.pem");
    const std::string chain = chain_text();
    const std::string key_file = file("key.pem").string();
    Prompts prompts;
    prompts.confirms = { true, true, true, true };
    prompts.passwords = { std::string("mistyped"), std::nullopt, std::string(k_right_password) };

    // A wrong password and a cancelled box both refuse, and write nothing.
    for (int i = 0; i < 2; ++i) {
        const TSaveOutcome refused = m_controller.Save(folder(), chain, prompts);
        ASSERT_TRUE(refused.Box);
        EXPECT_EQ(refused.Box->Kind, TBoxKind::error);
        EXPECT_TRUE(refused.Box->Text.starts_with("The key file " + key_file
            + " does not open with the password given, so it cannot be checked "
              "against the certificate \""))
            << refused.Box->Text;
        EXPECT_FALSE(fs::exists(file("cert.pem")));
    }
    const TSaveOutcome saved = m_controller.Save(folder(), chain, prompts);
    ASSERT_TRUE(saved.Box);
    EXPECT_EQ(saved.Box->Text, "PEM certificate files have been created");
    // The next Save knows the key it opened and does not ask again.
    const TSaveOutcome again = m_controller.Save(folder(), chain, prompts);
    ASSERT_TRUE(again.Box);
    EXPECT_EQ(again.Box->Text, "PEM certificate files have been created");
    const std::vector<std::string> expected = { "confirm", "password: Domain", "confirm", "password: Domain",
        "confirm", "password: Domain", "confirm" };
    std::vector<std::string> asked;
    for (const std::string& question : prompts.asked)
        asked.push_back(question.starts_with("confirm: ") ? "confirm" : question);
    EXPECT_EQ(asked, expected);

    // A key that the component opened is known to Save as well.
    TEnrolmentController fresh(m_settings);
    EXPECT_EQ(fresh.KeyOpened(ktDomain, k_right_password, lines_of(file("key.pem"))), "");
    Prompts agree;
    agree.confirms = { true };
    const TSaveOutcome known = fresh.Save(folder(), chain, agree);
    ASSERT_TRUE(known.Box);
    EXPECT_EQ(known.Box->Text, "PEM certificate files have been created");
    EXPECT_EQ(agree.asked.size(), 1U);
}

TEST_F(EnrolmentController, RowThreeTakesTheDomainBoxAndOnlyAStorableDomainKeyPassword)
{
    // Before the connection nothing is read or written.
    m_controller.SettingsEdited("early.example.com");
    EXPECT_EQ(m_controller.DomainName(), "");
    m_controller.PostSettings();

    m_crm->exec("UPDATE CLOUDSTORE SET PASSWORD = 'old' WHERE ID = 3");
    open_row_three();
    EXPECT_EQ(m_controller.DomainName(), "relay.example.com");
    m_controller.SettingsEdited("new.example.com");
    EXPECT_EQ(m_controller.DomainName(), "new.example.com");
    EXPECT_EQ(column("SERVERURL"), "relay.example.com");
    m_controller.PostSettings();
    EXPECT_EQ(column("SERVERURL"), "new.example.com");

    copy_key("key_encrypted.pem");
    const TStrings domain_key = lines_of(file("key.pem"));
    EXPECT_EQ(m_controller.KeyOpened(ktAccount, k_right_password, domain_key), "");
    EXPECT_EQ(column("PASSWORD"), "old");
    const std::string unstorable = "cl\xC3\xA9";
    const std::string noted = m_controller.KeyOpened(ktDomain, unstorable, domain_key);
    EXPECT_NE(noted.find("SSLPWD in chatrelay.ini"), std::string::npos) << noted;
    EXPECT_EQ(column("PASSWORD"), "old");
    EXPECT_EQ(m_controller.KeyOpened(ktDomain, k_right_password, domain_key), "");
    EXPECT_EQ(column("PASSWORD"), ScramblePassword(k_right_password));
}

TEST_F(EnrolmentController, ChallengeTokensOnePerDomainAnsweredForTheExactTargetOnly)
{
    m_controller.RecordChallenge("a.example.com", "first", "thumb");
    m_controller.RecordChallenge("b.example.com", "other", "thumb");
    m_controller.RecordChallenge("a.example.com", "second", "print");
    const struct {
        std::string target;
        std::string type;
        std::string text;
        std::vector<std::string> logged;
    } cases[] = {
        { "/.well-known/acme-challenge/second", "application/octet-stream", "second.print",
            { "Challenge for a.example.com : second.print" } },
        { "/.well-known/acme-challenge/other", "application/octet-stream", "other.print",
            { "Challenge for b.example.com : other.print" } },
        { "/.well-known/acme-challenge/first", "text/html", "<HTML><BODY><B>200 OK</B></BODY></HTML>", {} },
        { "/.well-known/acme-challenge/SECOND", "text/html", "<HTML><BODY><B>200 OK</B></BODY></HTML>", {} },
        { "/", "text/html", "<HTML><BODY><B>200 OK</B></BODY></HTML>", {} },
    };
    for (const auto& c : cases) {
        const TChallengeAnswer answer = m_controller.AnswerChallenge(c.target);
        EXPECT_EQ(answer.ContentType, c.type) << c.target;
        EXPECT_EQ(answer.ContentText, c.text) << c.target;
        EXPECT_EQ(answer.LogLines, c.logged) << c.target;
    }
}

TEST_F(EnrolmentController, AKeyFileIsLoadedOrOfferedAndAnUnstorableDomainPasswordAskedAgain)
{
    copy_key("key.pem");
    Prompts none;
    TStrings loaded;
    m_controller.LoadOrCreateKey(folder(), loaded, "key.pem", none);
    EXPECT_EQ(loaded, lines_of(file("key.pem")));
    EXPECT_TRUE(none.asked.empty());

    // A file without a key is offered again; No leaves the list empty.
    test::write_file(file("account.key"), "not a key\r\n");
    Prompts declined;
    TStrings account { "stale" };
    m_controller.LoadOrCreateKey(folder(), account, "account.key", declined);
    EXPECT_TRUE(account.empty());
    EXPECT_EQ(declined.asked,
        std::vector<std::string>({ "confirm: The key file " + file("account.key").string()
            + " holds no private key that can be read.\r\rWould you like to create the private key "
              "'account.key' ?" }));

    // The domain key's password must read back from row 3; Cancel then creates nothing.
    fs::remove(file("key.pem"));
    Prompts cancelled;
    cancelled.confirms = { true };
    cancelled.inputs = { std::string("cl\xC3\xA9"), std::nullopt };
    TStrings domain;
    m_controller.LoadOrCreateKey(folder(), domain, "key.pem", cancelled);
    EXPECT_TRUE(domain.empty());
    EXPECT_FALSE(fs::exists(file("key.pem")));
    ASSERT_EQ(cancelled.asked.size(), 4U);
    EXPECT_EQ(cancelled.asked[0], "confirm: Would you like to create the private key 'key.pem' ?");
    EXPECT_EQ(cancelled.asked[1], "input: Protect your key with a password / Password for key.pem");
    EXPECT_TRUE(cancelled.asked[2].starts_with("show: This password cannot be stored in CLOUDSTORE"));
    EXPECT_TRUE(cancelled.asked[2].ends_with("\"\xC3\xA9\"")) << cancelled.asked[2];
    EXPECT_EQ(cancelled.asked[3], cancelled.asked[1]);
}

} // namespace
