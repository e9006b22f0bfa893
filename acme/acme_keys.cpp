// base64url and the seeding of the random generator.
#include "acme/acme_keys.h"

#include "util/fd.h"

#include <openssl/rand.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <random>
#include <unistd.h>

namespace {

// Indexed by a 6-bit group, 0 to 63: every index below is shifted or masked into that range, so
// the closing NUL is never read.
constexpr char k_base64url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// The program's general-purpose generator: it only picks the seed file and
// the chunk, so the clock is seed enough.
int RandomBelow(int limit)
{
    // Function-local statics are built once, on the first call, even with several threads; the
    // mutex then serialises draws from the shared generator.
    static std::mutex lock;
    static std::minstd_rand generator(
        static_cast<unsigned>(std::chrono::system_clock::now().time_since_epoch().count()));
    // A limit of 0 or 1 returns 0 without a draw, which also keeps the distribution from getting
    // an upper bound below its lower one.
    if (limit <= 1)
        return 0;
    std::lock_guard guard(lock);
    return std::uniform_int_distribution<int>(0, limit - 1)(generator);
}

// An unset variable gives the empty name, which PickRandomFile reads as the root folder.
std::string Variable(const char* name)
{
    const char* value = std::getenv(name);
    return value ? value : "";
}

struct DirCloser {
    void operator()(DIR* p) const noexcept { closedir(p); }
};

} // namespace

std::string Base64URLEncode(const void* Data, std::size_t Count)
{
    const auto* bytes = static_cast<const std::uint8_t*>(Data);
    const std::size_t tail = Count % 3;
    // Four characters for each whole group of three bytes, then 2 for one leftover byte or 3 for
    // two, with no padding: 5 bytes give 4 + 3 = 7.
    std::string out(4 * (Count / 3) + (tail == 1 ? 2 : tail == 2 ? 3 : 0), '\0');
    char* p = out.data();
    std::size_t i = 0;
    for (; i + 3 <= Count; i += 3) {
        const unsigned b0 = bytes[i], b1 = bytes[i + 1], b2 = bytes[i + 2];
        *p++ = k_base64url[b0 >> 2];
        *p++ = k_base64url[((b0 & 3) << 4) | (b1 >> 4)];
        *p++ = k_base64url[((b1 & 15) << 2) | (b2 >> 6)];
        *p++ = k_base64url[b2 & 63];
    }
    // One leftover byte gives two characters: its top six bits, then its low two bits shifted to
    // the top of the second.
    if (tail == 1) {
        const unsigned b0 = bytes[i];
        *p++ = k_base64url[b0 >> 2];
        *p++ = k_base64url[(b0 & 3) << 4];
    } else if (tail == 2) {
        const unsigned b0 = bytes[i], b1 = bytes[i + 1];
        *p++ = k_base64url[b0 >> 2];
        *p++ = k_base64url[((b0 & 3) << 4) | (b1 >> 4)];
        *p++ = k_base64url[(b1 & 15) << 2];
    }
    return out;
}

TBytes ReadRandomChunk(const std::string& FileName)
{
    // Non-blocking, so that a pipe put in the file's place cannot hold us.
    const util::Fd file(::open(FileName.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat info { };
    if (!file || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode))
        return {};
    // The chunk length lies between 512 and 1023 bytes.
    const int length = 512 + RandomBelow(512);
    // The start is drawn from 0 to span, so the chunk ends inside the file: size 2000 and length
    // 600 give a span of 1399, and the last byte read is at most 1999; a file too small for that
    // is read from 0.
    const long long span = static_cast<long long>(info.st_size) - length - 1;
    const long long position = span > 0
        ? RandomBelow(static_cast<int>(std::min<long long>(span, std::numeric_limits<int>::max() - 1)) + 1)
        : 0;
    TBytes material(static_cast<std::size_t>(length), 0);
    // A short read is accepted: the rest stays zero.
    if (::pread(file.get(), material.data(), material.size(), static_cast<off_t>(position)) < 0)
        return {};
    return material;
}

TBytes PickRandomFile(const std::string& Folder)
{
    // The empty name is the root folder, as the pattern "\*.*" was.
    const std::string folder = Folder + "/";
    const std::unique_ptr<DIR, DirCloser> dir(opendir(folder.c_str()));
    if (!dir)
        return {};
    const dirent* entry = readdir(dir.get());
    if (entry == nullptr)
        return {};
    const int further = RandomBelow(10);
    std::string candidate;
    // Examines the first entry and up to further more, 1 to 10 in all; the chosen file is the last
    // qualifying one among them, so the pick follows directory order.
    for (int examined = 0; entry != nullptr && examined <= further; ++examined, entry = readdir(dir.get())) {
        const std::string path = folder + entry->d_name;
        struct stat info { };
        // Only regular files: a device, pipe or socket gives no stable bytes.
        if (stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 1024)
            candidate = path;
    }
    if (candidate.empty())
        return {};
    return ReadRandomChunk(candidate);
}

TBytes GatherSeed()
{
    // Each later source is tried only when the one before yields no bytes.
    TBytes material = PickRandomFile(Variable("TEMP"));
    if (material.empty())
        material = PickRandomFile(Variable("WINDOWS"));
    if (material.empty()) {
        std::error_code error;
        // The error_code form reports a missing link instead of throwing.
        const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
        if (!error)
            material = ReadRandomChunk(self.string());
    }
    return material;
}

void SeedRandom()
{
    const TBytes material = GatherSeed();
    // When every source fails, the call still happens, with a count of zero.
    RAND_seed(material.data(), static_cast<int>(material.size()));
}
