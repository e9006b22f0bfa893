// The HTTPS client of the ACME requests, over libcurl. Every request carries
// the client's own headers and nothing that changes them; TLS verification is
// always on, against the system's store or the CA file that CURL_CA_BUNDLE
// names. A transport failure (no connection, TLS, a time limit) raises
// EHTTPError with curl's message.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

class TPointerStream;

class EHTTPError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct THTTPResponse {
    long StatusCode = 0;
    // In the order received, names as sent.
    std::vector<std::pair<std::string, std::string>> Headers;
    std::string Body;

    // The first header of that name, compared without regard to case; empty
    // when there is none.
    std::string HeaderValue(const std::string& Name) const;
    // The body as UTF-8, decoded by the charset of its Content-Type (UTF-8
    // when it names none).
    std::string ContentAsString() const;
};

using THTTPResponsePtr = std::shared_ptr<const THTTPResponse>;

class THTTPClient {
public:
    THTTPClient();
    ~THTTPClient();
    THTTPClient(const THTTPClient&) = delete;
    THTTPClient& operator=(const THTTPClient&) = delete;

    // Added to every request, in this order.
    std::vector<std::pair<std::string, std::string>> CustomHeaders;
    std::chrono::seconds ConnectTimeout { 30 };
    std::chrono::seconds RequestTimeout { 120 };
    // Asked during every transfer, at least once a second; true ends it with
    // EHTTPError. Empty: never.
    std::function<bool()> Aborted;

    THTTPResponsePtr Get(const std::string& URL);
    THTTPResponsePtr Head(const std::string& URL);
    // The body is read from the stream's block as it is sent, not copied.
    THTTPResponsePtr Post(const std::string& URL, TPointerStream& Body);

private:
    enum class Method { Get, Head, Post };
    THTTPResponsePtr Send(Method method, const std::string& URL, TPointerStream* body);

    struct Handle;
    std::unique_ptr<Handle> m_handle;
};
