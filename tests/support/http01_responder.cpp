// The tests' HTTP-01 responder.
#include "support/http01_responder.h"

namespace test {

namespace {
// Only a target that begins with this prefix is served. Everything after the prefix, to the end of
// the target, is the token, so "/.well-known/acme-challenge/abc" looks up "abc".
const std::string k_prefix = "/.well-known/acme-challenge/";
}

// m_server is the last member, so the mutex and maps exist before its threads can call this
// handler. It is also destroyed first, so its threads are joined before the maps go.
Http01Responder::Http01Responder(int port)
    : m_server(
        [this](const HttpRequest& request) {
            HttpReply reply {404, {{"Content-Type", "text/plain"}}, "not found"};
            if (request.method != "GET" || request.target.rfind(k_prefix, 0) != 0)
                return reply;
            const std::string token = request.target.substr(k_prefix.size());
            std::lock_guard lock(m_mutex);
            // Counted before the lookup, so hits() also counts requests for tokens not served yet,
            // which get the 404.
            ++m_hits[token];
            if (auto it = m_content.find(token); it != m_content.end())
                reply = {200, {{"Content-Type", "text/plain"}}, it->second};
            return reply;
        },
        false, port)
{
}

void Http01Responder::serve(const std::string& token, const std::string& content)
{
    std::lock_guard lock(m_mutex);
    m_content[token] = content;
}

int Http01Responder::hits(const std::string& token) const
{
    std::lock_guard lock(m_mutex);
    auto it = m_hits.find(token);
    return it == m_hits.end() ? 0 : it->second;
}

} // namespace test
