// The HTTPS client of the ACME requests, over libcurl. Every request carries
// the client's own headers and nothing that changes them; TLS verification is
// always on, against the system's store or the CA file that CURL_CA_BUNDLE
// names. A transport failure (no connection, TLS, a time limit) raises
// EHTTPError with curl's message.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

// The body of a POST: a read-only stream over a block that the caller owns
// and keeps alive; it never copies, grows or frees the block. A write stores
// nothing.
class TPointerStream {
public:
    TPointerStream(const void* Mem, std::size_t Size)
        : m_memory(static_cast<const std::uint8_t*>(Mem))
        , m_size(Size)
    {
    }

    std::size_t Read(void* Buffer, std::size_t Count);
    std::size_t Write(const void* Buffer, std::size_t Count) { return 0; }
    enum class TSeekOrigin { soBeginning, soCurrent, soEnd };
    // The new position, which may lie beyond the end (reads there give 0 bytes).
    std::int64_t Seek(std::int64_t Offset, TSeekOrigin Origin);
    std::size_t Size() const { return m_size; }
    std::size_t Position() const { return m_position; }
    const void* Memory() const { return m_memory; }

private:
    const std::uint8_t* m_memory;
    std::size_t m_size;
    std::size_t m_position = 0;
};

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
