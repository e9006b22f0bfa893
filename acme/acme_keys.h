// Encodings and key material of the ACME client: base64url, the public half
// of an RSA key, and the seeding of OpenSSL's random generator before a key
// is made.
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
