// The HTTPS client over libcurl.
#include "acme/acme_http_client.h"

#include "platform/os/ansi_codepage.h"
#include "util/text.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

// Ties the easy handle's lifetime to the client's Handle.
struct CurlDeleter {
    void operator()(CURL* p) const noexcept { curl_easy_cleanup(p); }
};
struct CurlListDeleter {
    void operator()(curl_slist* p) const noexcept { curl_slist_free_all(p); }
};
using CurlPtr = std::unique_ptr<CURL, CurlDeleter>;
using CurlListPtr = std::unique_ptr<curl_slist, CurlListDeleter>;

// Strips spaces and tabs at the front, and also CR and LF at the back, because curl hands each
// header line over with its line ending. For example, " text/html\r\n" becomes "text/html".
std::string_view TrimBlanks(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty()
        && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
        text.remove_suffix(1);
    return text;
}

// curl_global_init must run before curl_easy_init. call_once runs it once per process, even when
// clients are built on several threads at the same moment.
void GlobalInit()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Returning the full byte count keeps the transfer going; any smaller count makes curl stop it
// with a write error.
std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* user)
{
    static_cast<THTTPResponse*>(user)->Body.append(data, size * count);
    return size * count;
}

// Called once per header line, including each status line and the closing blank line, which has no
// colon and is skipped. Because headers are cleared at a status line, an interim "HTTP/1.1 100
// Continue" followed by "HTTP/1.1 200 OK" leaves only the 200 answer's headers.
std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* user)
{
    auto* response = static_cast<THTTPResponse*>(user);
    const std::string_view line(data, size * count);
    // A status line starts the headers of a new answer (after a 1xx one).
    if (line.starts_with("HTTP/")) {
        response->Headers.clear();
    } else if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
        response->Headers.emplace_back(
            std::string(TrimBlanks(line.substr(0, colon))), std::string(TrimBlanks(line.substr(colon + 1))));
    }
    return size * count;
}

// Returning 0 once the stream is exhausted tells curl the body is complete.
std::size_t OnRead(char* buffer, std::size_t size, std::size_t count, void* user)
{
    return static_cast<TPointerStream*>(user)->Read(buffer, size * count);
}

// A nonzero return makes curl abort the transfer, which Send then reports as EHTTPError.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    return (*static_cast<const std::function<bool()>*>(user))() ? 1 : 0;
}

} // namespace

// A linear search in received order, so when a header repeats the first one wins.
std::string THTTPResponse::HeaderValue(const std::string& Name) const
{
    for (const auto& [name, value] : Headers) {
        if (util::iequals(name, Name))
            return value;
    }
    return {};
}

// Example: "text/plain; charset=\"ISO-8859-1\"" is lower-cased, cut at ';' and unquoted to
// iso-8859-1, and the body is then converted from the ANSI code page. Any other charset, and a
// Content-Type with none, returns the bytes as received.
std::string THTTPResponse::ContentAsString() const
{
    const std::string type = HeaderValue("Content-Type");
    std::string lower(type);
    std::transform(lower.begin(), lower.end(), lower.begin(),
        [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const std::size_t at = lower.find("charset=");
    if (at == std::string::npos)
        return Body;
    std::string_view charset = TrimBlanks(std::string_view(lower).substr(at + 8));
    charset = charset.substr(0, charset.find(';'));
    if (charset.size() >= 2 && charset.front() == '"' && charset.back() == '"')
        charset = charset.substr(1, charset.size() - 2);
    // Windows-1252 reads every Latin-1 byte of text as Latin-1 does.
    if (charset == "iso-8859-1" || charset == "latin1" || charset == "windows-1252" || charset == "us-ascii")
        return platform::ansi_to_utf8(Body);
    return Body;
}

struct THTTPClient::Handle {
    CurlPtr curl;
};

// One easy handle per client, reused by every request; the constructor throws if curl cannot
// create it.
THTTPClient::THTTPClient()
    : m_handle(std::make_unique<Handle>())
{
    GlobalInit();
    m_handle->curl.reset(curl_easy_init());
    if (!m_handle->curl)
        throw EHTTPError("Can not initialize the HTTP client");
}

// Defined here, where Handle is complete, as unique_ptr<Handle> requires.
THTTPClient::~THTTPClient() = default;

THTTPResponsePtr THTTPClient::Get(const std::string& URL)
{
    return Send(Method::Get, URL, nullptr);
}

THTTPResponsePtr THTTPClient::Head(const std::string& URL)
{
    return Send(Method::Head, URL, nullptr);
}

THTTPResponsePtr THTTPClient::Post(const std::string& URL, TPointerStream& Body)
{
    return Send(Method::Post, URL, &Body);
}

THTTPResponsePtr THTTPClient::Send(Method method, const std::string& URL, TPointerStream* body)
{
    CURL* curl = m_handle->curl.get();
    // The reset drops every option of the previous request, so each call sets all it needs. Curl
    // keeps its connection and session caches across a reset, so later requests can reuse them.
    curl_easy_reset(curl);
    auto response = std::make_shared<THTTPResponse>();

    CurlListPtr headers;
    // curl_slist_append returns the list's head, which is the same pointer once the list is
    // non-empty, or null with the old list untouched. Releasing before the reset keeps the deleter
    // from freeing the list that is kept.
    const auto add = [&headers](const std::string& line) {
        curl_slist* list = curl_slist_append(headers.get(), line.c_str());
        if (list == nullptr)
            throw EHTTPError("Out of memory");
        static_cast<void>(headers.release());
        headers.reset(list);
    };
    for (const auto& [name, value] : CustomHeaders)
        add(name + ": " + value);
    // curl would add "Expect: 100-continue" to larger POSTs.
    add("Expect:");

    // The error buffer lives on this stack frame, so the handle is made to forget it once the
    // transfer ends.
    char error[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(curl, CURLOPT_URL, URL.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
    // ACME speaks HTTPS only; no redirects, no other protocols.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (const char* bundle = std::getenv("CURL_CA_BUNDLE"); bundle != nullptr && *bundle != '\0')
        curl_easy_setopt(curl, CURLOPT_CAINFO, bundle);
    // Timeouts then use no signals, which lets the handle run on threads other than the main one.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // The limits are whole seconds converted to milliseconds, e.g. 30 s becomes 30000.
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(ConnectTimeout.count() * 1000));
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(RequestTimeout.count() * 1000));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, response.get());
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, response.get());
    // The progress callback is installed only when Aborted holds a function; it receives the
    // member itself, which lives as long as the client.
    if (Aborted) {
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, OnProgress);
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &Aborted);
    }
    switch (method) {
    case Method::Get:
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
        break;
    case Method::Head:
        curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
        break;
    case Method::Post:
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        // Giving the size up front lets curl send a Content-Length instead of a chunked body. Post
        // always passes a stream here, never null.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->Size()));
        curl_easy_setopt(curl, CURLOPT_READFUNCTION, OnRead);
        curl_easy_setopt(curl, CURLOPT_READDATA, body);
        break;
    }
    const CURLcode result = curl_easy_perform(curl);
    // The header list is freed when this function returns, so the handle must not keep pointing at
    // it.
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
    if (result != CURLE_OK)
        throw EHTTPError(error[0] != '\0' ? std::string(error) : std::string(curl_easy_strerror(result)));
    // The status is read only after a transfer that succeeded; a failed one has already thrown.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response->StatusCode);
    return response;
}

// Copies at most the bytes left, e.g. with 10 bytes and position 7, Read(buf, 8) gives 3; at or
// past the end it gives 0.
std::size_t TPointerStream::Read(void* Buffer, std::size_t Count)
{
    if (m_position >= m_size)
        return 0;
    const std::size_t n = std::min(Count, m_size - m_position);
    std::memcpy(Buffer, m_memory + m_position, n);
    m_position += n;
    return n;
}

// A target below zero is ignored and the unchanged position is returned. With size 10 and position
// 4, Seek(-6, soCurrent) aims at -2 and stays at 4.
std::int64_t TPointerStream::Seek(std::int64_t Offset, TSeekOrigin Origin)
{
    std::int64_t base = 0;
    if (Origin == TSeekOrigin::soCurrent)
        base = static_cast<std::int64_t>(m_position);
    else if (Origin == TSeekOrigin::soEnd)
        base = static_cast<std::int64_t>(m_size);
    const std::int64_t target = base + Offset;
    if (target >= 0)
        m_position = static_cast<std::size_t>(target);
    return static_cast<std::int64_t>(m_position);
}
