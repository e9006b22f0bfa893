// The scripted ACME authority of the tests.
#include "support/acme_stand_in.h"

#include <boost/json.hpp>

#include <atomic>

namespace test {

namespace {

// Searching again from at + to.size() skips the inserted text, so a replacement that contains from
// is not expanded again.
void replace_all(std::string& text, const std::string& from, const std::string& to)
{
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// Gathers 6 bits per character and emits a byte whenever 8 are pending. For example, "QQ" gives 16
// then 1040 with 12 bits, and 1040 >> 4 is 65, "A"; the last 4 bits are dropped. The first
// character outside the alphabet, such as "=", ends the decoding.
std::string base64url_decode(const std::string& text)
{
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    unsigned value = 0;
    int bits = 0;
    for (char c : text) {
        const auto index = alphabet.find(c);
        if (index == std::string::npos)
            break;
        value = (value << 6) | static_cast<unsigned>(index);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((value >> bits) & 0xFF));
        }
    }
    return out;
}

std::string nonce()
{
    static std::atomic<int> counter { 0 };
    return "stand-in-nonce-" + std::to_string(++counter);
}

} // namespace

// Replies keep "{base}" as written. It is replaced per answer, since the port is known only once
// m_server listens.
AcmeStandIn::AcmeStandIn()
    : m_server([this](const HttpRequest& request) { return answer(request); }, true)
{
    set("GET", "/dir",
        { 200, { { "Content-Type", "application/json" } },
            R"({"newNonce":"{base}/nonce","newAccount":"{base}/new-acct","newOrder":"{base}/new-order",)"
            R"("revokeCert":"{base}/revoke","keyChange":"{base}/key-change","meta":{"termsOfService":"{base}/tos"}})" });
    set("HEAD", "/nonce", { 200, {}, "" });
    set("POST", "/new-acct",
        { 201, { { "Content-Type", "application/json" }, { "Location", "{base}/acct/1" } },
            R"({"status":"valid","contact":[]})" });
}

// Setting m_closing under the lock and then notifying wakes every held answer. m_server is the
// last member, so it is destroyed first, while the mutex and condition variable still exist.
AcmeStandIn::~AcmeStandIn()
{
    {
        std::lock_guard lock(m_mutex);
        m_closing = true;
    }
    m_closed.notify_all();
}

std::string AcmeStandIn::base() const
{
    return "https://localhost:" + std::to_string(m_server.port());
}

// A route already set for the same method and path is replaced in place, so each key occurs once.
void AcmeStandIn::set(const std::string& method, const std::string& path, HttpReply reply)
{
    const std::string key = method + " " + path;
    std::lock_guard lock(m_mutex);
    for (auto& [route, existing] : m_routes)
        if (route == key) {
            existing = std::move(reply);
            return;
        }
    m_routes.emplace_back(key, std::move(reply));
}

void AcmeStandIn::hold(const std::string& method, const std::string& path)
{
    std::lock_guard lock(m_mutex);
    m_held.insert(method + " " + path);
}

std::vector<HttpRequest> AcmeStandIn::requests() const
{
    std::lock_guard lock(m_mutex);
    return m_requests;
}

std::vector<std::string> AcmeStandIn::payloads(const std::string& path) const
{
    std::vector<std::string> out;
    for (const auto& request : requests())
        if (request.method == "POST" && request.target == path)
            out.push_back(jws_payload(request.body));
    return out;
}

// Unscripted requests get a 404 problem document. Every reply, the 404 included, carries a fresh
// Replay-Nonce.
HttpReply AcmeStandIn::answer(const HttpRequest& request)
{
    HttpReply reply { 404, { { "Content-Type", "application/problem+json" } },
        R"({"type":"urn:ietf:params:acme:error:malformed","detail":"no such resource","status":404})" };
    {
        std::unique_lock lock(m_mutex);
        // Recorded before any hold, so requests() also lists requests that are never answered.
        m_requests.push_back(request);
        const std::string key = request.method + " " + request.target;
        for (const auto& [route, scripted] : m_routes)
            if (route == key)
                reply = scripted;
        if (m_held.count(key))
            m_closed.wait(lock, [this] { return m_closing; });
    }
    // Substitution happens outside the lock, on this reply's own copy.
    const std::string own = base();
    replace_all(reply.body, "{base}", own);
    for (auto& header : reply.headers)
        replace_all(header.second, "{base}", own);
    reply.headers.emplace_back("Replay-Nonce", nonce());
    return reply;
}

std::string jws_payload(const std::string& body)
{
    // at() throws when there is no "payload" member. An empty payload, as in a POST-as-GET,
    // decodes to "".
    const auto envelope = boost::json::parse(body).as_object();
    return base64url_decode(std::string(envelope.at("payload").as_string()));
}

} // namespace test
