// The pebble harness: certificates, configuration, processes, readiness.
#include "support/pebble_server.h"

#include "platform/ssl/openssl_kit.h"
#include "support/test_support.h"

#include <curl/curl.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <thread>

namespace test {

namespace {

using platform::ssl::BioPtr;
using platform::ssl::PkeyPtr;
using platform::ssl::X509ExtensionPtr;
using platform::ssl::X509Ptr;

// Every harness failure becomes a std::runtime_error with the "pebble harness: " prefix, so the
// constructor's retry loop catches it like any other start failure.
void check(bool ok, const char* what)
{
    if (!ok)
        throw std::runtime_error(std::string("pebble harness: ") + what);
}

PkeyPtr make_key()
{
    // A new P-256 key for each certificate; a null result from key generation is turned into an
    // exception here.
    PkeyPtr key(EVP_EC_gen("P-256"));
    check(key != nullptr, "cannot make a key");
    return key;
}

void add_extension(X509* cert, X509* issuer, int nid, const char* value)
{
    // The context names both issuer and subject so that values such as "hash" for the subject key
    // identifier can be computed from the certificate's public key. The extension is appended at
    // the end of the list (-1).
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
    const X509ExtensionPtr extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value));
    check(extension != nullptr, "cannot make an extension");
    X509_add_ext(cert, extension.get(), -1);
}

// A null issuer makes a self-signed CA certificate signed with `key`. Otherwise it makes a server
// leaf for localhost, signed with `issuer_key` under the issuer's subject name.
X509Ptr make_cert(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key, long serial)
{
    X509Ptr cert(X509_new());
    check(cert != nullptr, "cannot make a certificate");
    // The value 2 means X.509 v3, which the extensions below require.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    // The certificate is valid from an hour in the past, which tolerates small clock differences,
    // until 30 days ahead.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(
        name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
    // A self-signed certificate names itself as issuer.
    X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
    X509_set_pubkey(cert.get(), key);
    X509* signer = issuer ? issuer : cert.get();
    if (issuer == nullptr) {
        add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
        add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
    } else {
        add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
        // The names cover localhost and both loopback addresses, so a client reaching the server
        // by name or by IP can verify it.
        add_extension(cert.get(), signer, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1");
    }
    check(
        X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) > 0, "cannot sign a certificate");
    return cert;
}

// Either `cert` or `key` may be null; only the given one is written. The key is written without
// encryption. The file closes when `bio` goes out of scope.
void write_pem(const std::filesystem::path& path, X509* cert, EVP_PKEY* key)
{
    BioPtr bio(BIO_new_file(path.c_str(), "w"));
    check(bio != nullptr, "cannot write a PEM file");
    if (cert)
        check(PEM_write_bio_X509(bio.get(), cert) == 1, "cannot write a certificate");
    if (key)
        check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
            "cannot write a key");
}

std::size_t append_body(char* data, std::size_t size, std::size_t count, void* user)
{
    // libcurl treats a return value other than size * count as an error and aborts the transfer.
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

// An HTTPS GET trusting only the harness CA; false on any failure.
bool https_get(const std::string& url, const std::string& ca_file, std::string& body, long& status)
{
    CURL* curl = curl_easy_init();
    if (curl == nullptr)
        return false;
    body.clear();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file.c_str());
    // Keeps libcurl from using signals for its timeouts, which matters in a multi-threaded test
    // process.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    const CURLcode result = curl_easy_perform(curl);
    // The status is read even when the transfer failed; libcurl reports 0 when no response
    // arrived.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(curl);
    return result == CURLE_OK;
}

// Starts a program with its output in log_file; it is told to stop when the
// calling thread ends, so a crashed test leaves no server behind.
pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& extra_env,
    const std::filesystem::path& log_file)
{
    std::vector<std::string> env_strings;
    for (char** e = environ; *e != nullptr; ++e)
        env_strings.emplace_back(*e);
    // Extra entries are appended, not merged, so a name set in both places appears twice in the
    // child's environment.
    env_strings.insert(env_strings.end(), extra_env.begin(), extra_env.end());
    std::vector<char*> argv;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env_strings)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    const std::string log_name = log_file.string();
    // The parent's pid is taken before fork, so the child can tell whether its parent is already
    // gone.
    const pid_t parent = getpid();
    const pid_t pid = fork();
    check(pid >= 0, "cannot fork");
    if (pid == 0) {
        // If the parent ended before prctl ran, the death signal would never come. getppid then
        // differs from the saved pid, and the child exits instead of running unsupervised.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent)
            _exit(127);
        // Append mode keeps the output of earlier start attempts in the same log. If open fails,
        // output stays on the test's own streams.
        const int fd = open(log_name.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
            close(fd);
        }
        // execve does no PATH search, so argv[0] must be a full path. The _exit(127) below runs
        // only when exec fails.
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    return pid;
}

// This is a non-blocking reap. It returns true once the child has ended and has been collected,
// and false while it still runs or when pid is not a child.
bool exited(pid_t pid)
{
    int status = 0;
    return waitpid(pid, &status, WNOHANG) == pid;
}

// The sequence is SIGTERM, then polling every 10 ms for up to 10 s, then SIGKILL and a blocking
// wait. Setting pid to -1 makes a second call do nothing.
void terminate(pid_t& pid)
{
    if (pid <= 0)
        return;
    kill(pid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!exited(pid)) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid = -1;
}

} // namespace

PebbleServer::PebbleServer(const PebbleOptions& options)
{
    // libcurl's global state must be set up before https_get creates any handle.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    const PkeyPtr ca_key = make_key();
    // The CA gets serial 1 and the leaf serial 2. Both files live in m_folder and go away with it.
    const X509Ptr ca = make_cert(ca_key.get(), "chatrelay test CA", nullptr, nullptr, 1);
    const PkeyPtr key = make_key();
    const X509Ptr cert = make_cert(key.get(), "localhost", ca.get(), ca_key.get(), 2);
    write_pem(m_folder.path() / "ca.pem", ca.get(), nullptr);
    write_pem(m_folder.path() / "localhost.pem", cert.get(), nullptr);
    write_pem(m_folder.path() / "localhost.key", nullptr, key.get());

    // ScopedEnv restores the previous CURL_CA_BUNDLE when m_ca_bundle is destroyed.
    m_ca_bundle.emplace("CURL_CA_BUNDLE", ca_file());

    // A port taken between the choice and pebble's bind makes pebble exit:
    // choose again.
    for (int attempt = 0;; ++attempt) {
        // Each port is probed and released by free_port, so another process may take it before
        // pebble binds. That is the case the loop retries.
        m_port = free_port();
        m_management_port = free_port();
        m_http_port = free_port();
        m_tls_port = free_port();
        const auto config = m_folder.path() / "pebble-config.json";
        // The configuration is rewritten on each attempt with that attempt's ports. pebble's
        // listeners use the harness certificate for localhost.
        write_file(config,
            "{\"pebble\":{\"listenAddress\":\"127.0.0.1:" + std::to_string(m_port)
                + "\",\"managementListenAddress\":\"127.0.0.1:" + std::to_string(m_management_port)
                + "\",\"certificate\":\"" + localhost_cert_file() + "\",\"privateKey\":\""
                + localhost_key_file() + "\",\"httpPort\":" + std::to_string(m_http_port)
                + ",\"tlsPort\":" + std::to_string(m_tls_port)
                + ",\"ocspResponderURL\":\"\",\"externalAccountBindingRequired\":false}}");
        std::vector<std::string> args { "/usr/bin/pebble", "-config", config.string() };
        if (options.resolve_to_loopback) {
            m_dns_port = free_port();
            const std::string dns = "127.0.0.1:" + std::to_string(m_dns_port);
            // Only the DNS listener gets an address; the empty challenge addresses leave the other
            // responders off. The management port is chosen but not kept.
            m_dns = spawn({ "/usr/bin/pebble-challtestsrv", "-dns01", dns, "-http01", "", "-https01", "",
                              "-tlsalpn01", "", "-management", "127.0.0.1:" + std::to_string(free_port()),
                              "-defaultIPv4", "127.0.0.1", "-defaultIPv6", "" },
                {}, m_folder.path() / "dns.log");
            args.insert(args.end(), { "-dnsserver", dns });
        }
        // PEBBLE_VA_NOSLEEP=1 removes pebble's pause before validation. Caller entries in
        // options.environment come after these two.
        std::vector<std::string> env { "PEBBLE_VA_NOSLEEP=1",
            "PEBBLE_WFE_NONCEREJECT=" + std::to_string(options.nonce_reject_percent) };
        for (const auto& [name, value] : options.environment)
            env.push_back(name + "=" + value);
        m_pebble = spawn(args, env, m_folder.path() / "pebble.log");
        // On success both processes keep running. A failure stops them and tries again with new
        // ports; the third failure (attempt 2) is rethrown.
        try {
            wait_for_directory();
            return;
        } catch (const std::exception&) {
            // Stopping first frees the failed attempt's ports and resets m_pebble and m_dns to -1
            // before they are reassigned.
            stop();
            if (attempt == 2)
                throw;
        }
    }
}

PebbleServer::~PebbleServer()
{
    stop();
}

void PebbleServer::stop()
{
    // When resolve_to_loopback is off, m_dns is still -1 and terminate leaves it alone.
    terminate(m_pebble);
    terminate(m_dns);
}

void PebbleServer::wait_for_directory()
{
    // The directory is polled every 50 ms for up to 60 s. Only a 200 answer counts as ready.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::string body;
    long status = 0;
    while (!https_get(directory_url(), ca_file(), body, status) || status != 200) {
        if (exited(m_pebble)) {
            // exited has already reaped the process, so the pid is cleared and stop does not
            // signal a pid that may have been reused.
            m_pebble = -1;
            throw std::runtime_error("pebble ended at start:\n" + log());
        }
        if (std::chrono::steady_clock::now() > deadline)
            throw std::runtime_error("pebble's directory did not answer:\n" + log());
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

std::string PebbleServer::directory_url() const
{
    // The name "localhost" matches the subject alternative names of the certificate pebble serves.
    return "https://localhost:" + std::to_string(m_port) + "/dir";
}

std::string PebbleServer::management_url() const
{
    return "https://localhost:" + std::to_string(m_management_port);
}

std::string PebbleServer::management_get(const std::string& path) const
{
    std::string body;
    long status = 0;
    // The status in the message is 0 when no response arrived.
    if (!https_get(management_url() + path, ca_file(), body, status) || status != 200)
        throw std::runtime_error("pebble management " + path + " failed: " + std::to_string(status));
    return body;
}

std::string PebbleServer::root_pem() const
{
    return management_get("/roots/0");
}

std::string PebbleServer::intermediate_pem() const
{
    return management_get("/intermediates/0");
}

std::string PebbleServer::ca_file() const
{
    return (m_folder.path() / "ca.pem").string();
}

std::string PebbleServer::localhost_cert_file() const
{
    return (m_folder.path() / "localhost.pem").string();
}

std::string PebbleServer::localhost_key_file() const
{
    return (m_folder.path() / "localhost.key").string();
}

std::string PebbleServer::log() const
{
    // Only pebble's log is read; pebble-challtestsrv writes to dns.log.
    return read_file(m_folder.path() / "pebble.log");
}

} // namespace test
