// The tool's key and PEM files: Save writes both whole or neither, leaves no
// bits for others, a key file that holds no key is offered again at start, and
// the domain key's password is refused at creation when row 3 cannot give it back.
#include "enrol_fixture.h"

#include "common/helpers.h"
#include "enrol/input_query.h"
#include "util/whole_file.h"

#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

#include <sys/stat.h>

using platform::message_box::Button;

namespace {

namespace fs = std::filesystem;

constexpr char k_old_cert[] = "old cert\r\n";
constexpr char k_old_root[] = "old root\r\n";
// A memo that holds its key, and the chain issued for it, is saved as it stands.
const std::string& saved_text()
{
    static const std::string text = [] {
        std::string crlf;
        for (const char c : test::read_file(test::data_path("tls/cert.pem"))) {
            if (c == '\n')
                crlf += '\r';
            crlf += c;
        }
        const std::size_t chain = crlf.find("-----BEGIN CERTIFICATE-----");
        return crlf.substr(0, chain) + " \r\n" + crlf.substr(chain);
    }();
    return text;
}
constexpr char k_saved_box[] = "PEM certificate files have been created";
constexpr char k_unstorable[]
    = "This password cannot be stored in CLOUDSTORE for the relay, which would read it back as another text. "
      "A password may hold only characters of Windows-1252, and may not begin or end with a blank, a control "
      "character, \"\xC3\x9F\" or any of \"\xC3\xA0\" to \"\xC3\xBF\".\r\rCharacters that cannot be stored "
      "here: ";

class KeyFiles : public test::EnrolDialog {
protected:
    void TearDown() override
    {
        whole_file_test::set_space_left(std::nullopt);
        whole_file_test::set_before_replace({});
        EnrolDialog::TearDown();
    }

    // The dialog with old cert.pem and root.pem, and a memo that Save writes as it stands.
    TfrmAcme& dialog_over_old_files()
    {
        write_settings();
        write_keys();
        TfrmAcme& dialog = open_dialog();
        test::write_file(file("cert.pem"), k_old_cert);
        test::write_file(file("root.pem"), k_old_root);
        dialog.cxResults->setPlainText(QString::fromStdString(saved_text()).remove('\r'));
        return dialog;
    }

    void save()
    {
        answer(Button::yes);
        QTest::mouseClick(m_dialog->btnSave, Qt::LeftButton);
    }

    std::string problem(const char* name, std::errc cause) const
    {
        return "Problem saving PEM files \r\rCannot write file \"" + file(name).string() + "\". "
            + std::make_error_code(cause).message();
    }

    std::string stored_password() const
    {
        return m_crm->rows("SELECT PASSWORD FROM CLOUDSTORE WHERE ID = 3")[0].at("PASSWORD");
    }
};

TEST_F(KeyFiles, ASaveThatFailsPartWayLeavesBothOldFilesAndShowsTheCause)
{
    dialog_over_old_files();
    const std::vector<std::string> before = test::names_in(m_dir.path());
    const std::size_t size = saved_text().size();
    const struct {
        std::size_t space_left;
        const char* failed;
    } cases[] = {
        { size / 2, "cert.pem" },
        { size + size / 2, "root.pem" },
    };
    for (const auto& c : cases) {
        whole_file_test::set_space_left(c.space_left);
        save();
        whole_file_test::set_space_left(std::nullopt);
        EXPECT_EQ(last_box().text, problem(c.failed, std::errc::no_space_on_device));
        EXPECT_EQ(test::read_file(file("cert.pem")), k_old_cert) << c.failed;
        EXPECT_EQ(test::read_file(file("root.pem")), k_old_root) << c.failed;
        EXPECT_EQ(test::names_in(m_dir.path()), before) << c.failed;
    }
    save();
    EXPECT_EQ(last_box().text, k_saved_box);
    EXPECT_EQ(test::read_file(file("cert.pem")), saved_text());
}

TEST_F(KeyFiles, BeforeEachRenameEveryFileIsWhollyTheOldOrTheNew)
{
    dialog_over_old_files();
    // What a relay starting at that moment would read, at each rename.
    const std::vector<std::pair<std::string, std::string>> at_renames
        = { { k_old_cert, k_old_root }, { saved_text(), k_old_root } };
    const struct {
        const char* stop_before; // nullptr: the save goes through
        std::size_t renames;
        std::string cert_after;
        std::string root_after;
    } cases[] = {
        { "cert.pem", 1, k_old_cert, k_old_root },
        { "root.pem", 2, saved_text(), k_old_root },
        { nullptr, 2, saved_text(), saved_text() },
    };
    for (const auto& c : cases) {
        test::write_file(file("cert.pem"), k_old_cert);
        test::write_file(file("root.pem"), k_old_root);
        std::vector<std::pair<std::string, std::string>> seen;
        whole_file_test::set_before_replace([&](const std::string& name) {
            seen.emplace_back(test::read_file(file("cert.pem")), test::read_file(file("root.pem")));
            return c.stop_before && name == file(c.stop_before).string()
                ? std::make_error_code(std::errc::io_error)
                : std::error_code();
        });
        save();
        EXPECT_EQ(seen, decltype(seen)(at_renames.begin(), at_renames.begin() + c.renames));
        EXPECT_EQ(last_box().text, c.stop_before ? problem(c.stop_before, std::errc::io_error) : k_saved_box);
        EXPECT_EQ(test::read_file(file("cert.pem")), c.cert_after);
        EXPECT_EQ(test::read_file(file("root.pem")), c.root_after);
    }
}

TEST_F(KeyFiles, SaveOverCertificatesReadableByAllLeavesNoBitsForOthers)
{
    dialog_over_old_files();
    ::chmod(file("cert.pem").c_str(), 0644);
    ::chmod(file("root.pem").c_str(), 0666);
    save();
    ASSERT_EQ(last_box().text, k_saved_box);
    EXPECT_EQ(test::mode_of(file("cert.pem")), 0640u);
    EXPECT_EQ(test::mode_of(file("root.pem")), 0660u);
}

TEST_F(KeyFiles, AKeyFileThatHoldsNoKeyIsOfferedAgainAtStart)
{
    write_settings();
    write_keys();
    const std::string key = test::read_file(file("key.pem"));
    const struct {
        std::string text;
        Button answer;
    } cases[] = {
        { key.substr(0, key.size() / 2), Button::no },
        { "", Button::yes },
    };
    for (const auto& c : cases) {
        m_dialog.reset();
        test::write_file(file("key.pem"), c.text);
        answer(c.answer);
        if (c.answer == Button::yes)
            SetNextInputAnswer([](const InputRequest&) { return std::optional<std::string>(""); });
        TfrmAcme& dialog = open_dialog();
        EXPECT_EQ(boxes().back(),
            "The key file " + file("key.pem").string()
                + " holds no private key that can be read.\r\rWould you like to create the private key "
                  "'key.pem' ?");
        EXPECT_EQ(last_box().icon, platform::message_box::Icon::question);
        if (c.answer == Button::no) {
            EXPECT_EQ(test::read_file(file("key.pem")), c.text);
            EXPECT_TRUE(dialog.YrnACME1.DomainKey().empty());
        } else {
            EXPECT_NE(test::read_file(file("key.pem")).find("-----BEGIN RSA PRIVATE KEY-----\r\nMII"),
                std::string::npos);
            EXPECT_TRUE(HoldsPrivateKey(dialog.YrnACME1.DomainKey()));
            // The file it replaced was everyone's to read.
            EXPECT_EQ(test::mode_of(file("key.pem")), 0640u);
        }
    }
    // The plain account key and an encrypted domain key are keys: nothing is asked.
    m_dialog.reset();
    const std::size_t shown = boxes().size();
    fs::copy_file(
        test::data_path("tls/key_encrypted.pem"), file("key.pem"), fs::copy_options::overwrite_existing);
    open_dialog();
    EXPECT_EQ(boxes().size(), shown);
}

TEST_F(KeyFiles, ADomainKeyPasswordThatRowThreeCannotGiveBackIsRefusedAtCreation)
{
    write_settings();
    fs::copy_file(test::data_path("tls/other_key.pem"), file("account.key"));
    TfrmAcme& dialog = open_dialog(); // key.pem missing: the question is answered No
    const struct {
        const char* password;
        const char* refused; // the characters named, nullptr: accepted
    } cases[] = {
        { "pass ", "a blank" },
        { " pass", "a blank" },
        { "pass\t", "the control character 9" },
        { "pass\xC3\xA9", "\"\xC3\xA9\"" }, // é
        { "\xC3\x9Fpass\xC3\x9F", "\"\xC3\x9F\"" }, // ß
        { "pass\xC3\xA0\xC3\xBF", "\"\xC3\xA0\", \"\xC3\xBF\"" }, // à ÿ
        { "pass\xC4\x80", "\"\xC4\x80\"" }, // Ā, outside the code page
        { "pass\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\"" },
        // Inside, ß scrambles to a blank, é to a control, ÿ to NUL, ò and õ to CR and LF.
        { "pa \xC3\x9F\xC3\xA9\xC3\xBF\xC3\xB2\xC3\xB5ss", nullptr },
    };
    for (const auto& c : cases) {
        fs::remove(file("key.pem"));
        answer(Button::yes);
        int prompts = 0;
        const auto enter = [&](const std::optional<std::string>& text, const char* prompt) {
            SetNextInputAnswer([&prompts, text, prompt](const InputRequest& request) {
                ++prompts;
                EXPECT_EQ(request.prompt, prompt);
                EXPECT_EQ(request.value, "");
                return text;
            });
        };
        enter(c.password, "Password for key.pem");
        if (c.refused)
            enter(std::nullopt, "Password for key.pem");
        TStrings key;
        dialog.LoadOrCreateKey(key, "key.pem");
        if (c.refused) {
            EXPECT_EQ(prompts, 2) << c.password;
            EXPECT_EQ(last_box().text, k_unstorable + std::string(c.refused)) << c.password;
            EXPECT_EQ(last_box().icon, platform::message_box::Icon::warning);
            EXPECT_FALSE(fs::exists(file("key.pem"))) << c.password;
            continue;
        }
        ASSERT_TRUE(fs::exists(file("key.pem"))) << c.password;
        // The key opens with the password, which row 3 then gives back to the relay.
        dialog.YrnACME1.SetDomainKey(key);
        enter(c.password, "Domain password");
        EXPECT_NE(dialog.YrnACME1.LoadPrivateKey(ktDomain), nullptr);
        EXPECT_EQ(ScramblePassword(Trim(stored_password())), c.password);
    }
}

} // namespace
