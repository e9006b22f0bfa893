// The OpenSSL kit: error text and whole-file reading.
#include "platform/ssl/openssl_kit.h"

#include "util/whole_file.h"

#include <openssl/err.h>

#include <cstring>
#include <new>

namespace platform::ssl {

std::string error_text(std::string_view fallback)
{
    std::string text;
    // ERR_get_error pops the oldest code and gives 0 once the queue is empty, so the loop leaves
    // this thread's queue empty.
    while (const unsigned long code = ERR_get_error()) {
        char buffer[256];
        // ERR_error_string_n cuts the text to fit the buffer and ends it with a NUL.
        ERR_error_string_n(code, buffer, sizeof buffer);
        if (!text.empty())
            text += "; ";
        text += buffer;
    }
    return text.empty() ? std::string(fallback) : text;
}

BioPtr memory_bio(std::string_view bytes)
{
    // BIO_new_mem_buf makes no copy: the BIO reads the caller's bytes, so they must outlive it.
    BioPtr bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
    if (!bio)
        throw std::bad_alloc();
    return bio;
}

bool read_file(const std::string& path, std::string& bytes, std::string& error, std::size_t max_size)
{
    FileBytes file = read_file_whole(path, max_size);
    // bytes is moved out even on failure, so the caller gets whatever was read.
    bytes = std::move(file.bytes);
    switch (file.failure) {
    case ReadFailure::none:
        return true;
    case ReadFailure::open:
        // file.code holds the errno value of the failed open; strerror turns it into the cause.
        error = std::string("cannot open the file: ") + std::strerror(file.code.value());
        break;
    case ReadFailure::read:
        error = std::string("cannot read the file: ") + std::strerror(file.code.value());
        break;
    case ReadFailure::too_large:
        error = "the file is too large";
        break;
    }
    return false;
}

BioPtr read_file_bio(const std::string& path, std::string& error, std::size_t max_size)
{
    std::string bytes;
    if (!read_file(path, bytes, error, max_size))
        return nullptr;
    // Unlike memory_bio, this writable memory BIO holds its own copy, so the local bytes may go
    // when this returns.
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio
        || BIO_write(bio.get(), bytes.data(), static_cast<int>(bytes.size()))
            != static_cast<int>(bytes.size())) {
        // When creating or writing the BIO fails, the text comes from OpenSSL's error queue, or
        // the default fallback when that queue is empty.
        error = error_text();
        return nullptr;
    }
    return bio;
}

} // namespace platform::ssl
