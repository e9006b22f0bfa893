// Encodings and key material of the ACME client: base64url, the read-only
// view a request body is sent from, the public half of an RSA key, and the
// seeding of OpenSSL's random generator before a key is made.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

using TBytes = std::vector<std::uint8_t>;

// RFC 4648 section 5 without padding, as JWS wants it.
std::string Base64URLEncode(const void* Data, std::size_t Count);
inline std::string Base64URLEncode(const TBytes& Data)
{
    return Base64URLEncode(Data.data(), Data.size());
}
inline std::string Base64URLEncode(std::string_view Data)
{
    return Base64URLEncode(Data.data(), Data.size());
}

// A read-only stream over a block that the caller owns and keeps alive; it
// never copies, grows or frees the block. A write stores nothing.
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

// Modulus and exponent as unsigned big-endian numbers without a leading zero.
struct TPublicKey {
    TBytes n;
    TBytes e;
};

// Feeds OpenSSL's generator with a chunk of a file: a random file of the
// folder in TEMP, else of the folder in WINDOWS, else the program itself.
void SeedRandom();
// The steps of SeedRandom, for the tests. Folder names without a trailing
// delimiter; the empty name stands for the root folder.
TBytes GatherSeed();
TBytes PickRandomFile(const std::string& Folder);
TBytes ReadRandomChunk(const std::string& FileName);
