// Reading files whole, and writing them through a flushed temporary file and a rename.
#include "util/whole_file.h"

#include "util/fd.h"
#include "util/random.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct Hooks {
    // Guards space_left and before_replace.
    std::mutex lock;
    std::optional<std::size_t> space_left;
    std::function<std::error_code(const std::string&)> before_replace;
};

Hooks& hooks()
{
    static Hooks instance;
    return instance;
}

std::error_code errno_code(int error)
{
    return { error, std::generic_category() };
}

ssize_t write_some(int fd, const char* data, std::size_t size)
{
    Hooks& h = hooks();
    std::size_t allowed = size;
    {
        std::lock_guard guard(h.lock);
        if (h.space_left) {
            allowed = std::min(size, *h.space_left);
            if (allowed == 0) {
                errno = ENOSPC;
                return -1;
            }
        }
    }
    const ssize_t written = ::write(fd, data, allowed);
    if (written > 0) {
        std::lock_guard guard(h.lock);
        if (h.space_left)
            *h.space_left -= std::min(*h.space_left, static_cast<std::size_t>(written));
    }
    return written;
}

// Twelve random upper-case hexadecimal digits, so that two writers of one
// file never share a temporary file.
std::string temp_suffix()
{
    std::array<std::uint8_t, 6> bytes {};
    util::random_bytes(bytes);
    static constexpr char k_hex[] = "0123456789ABCDEF";
    std::string out;
    for (const std::uint8_t b : bytes) {
        out += k_hex[b >> 4];
        out += k_hex[b & 0x0F];
    }
    return out;
}

// A symbolic link stays a link: the file it names is the one replaced.
std::string target_of(const std::string& name)
{
    struct stat link { };
    if (::lstat(name.c_str(), &link) != 0 || !S_ISLNK(link.st_mode))
        return name;
    std::error_code error;
    const std::filesystem::path resolved = std::filesystem::canonical(name, error);
    return error ? name : resolved.string();
}

// One file's new content, beside it until replace() renames it into place;
// the temporary file is removed unless it has been renamed.
class Replacement {
public:
    Replacement(std::string name, WholeFileMode mode)
        : m_name(std::move(name))
        , m_target(target_of(m_name))
        , m_mode(mode)
    {
        const std::filesystem::path target(m_target);
        m_folder = target.has_parent_path() ? target.parent_path().string() : std::string(".");
    }
    Replacement(const Replacement&) = delete;
    Replacement& operator=(const Replacement&) = delete;
    ~Replacement() noexcept
    {
        m_fd.reset();
        if (!m_temp.empty())
            ::unlink(m_temp.c_str());
    }

    const std::string& folder() const { return m_folder; }

    WholeFileError write(std::string_view bytes)
    {
        struct stat old { };
        const bool exists = ::stat(m_target.c_str(), &old) == 0;
        if (!exists && errno != ENOENT)
            return fail(true, errno);
        if (exists) {
            if (!S_ISREG(old.st_mode))
                return fail(true, S_ISDIR(old.st_mode) ? EISDIR : EINVAL);
            // A file its owner made read-only is refused, as writing it in place would be.
            const util::Fd probe(::open(m_target.c_str(), O_WRONLY | O_CLOEXEC));
            if (!probe)
                return fail(true, errno);
        }

        const std::filesystem::path target(m_target);
        std::string temp
            = (target.parent_path() / (target.filename().string() + "." + temp_suffix() + ".tmp")).string();
        m_fd.reset(
            ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, exists ? 0600 : m_mode.new_file));
        if (!m_fd)
            return fail(true, errno);
        m_temp = std::move(temp);
        if (exists) {
            if (const int error = keep_owner_and_mode(old))
                return fail(true, error);
        }

        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t written = write_some(m_fd.get(), bytes.data() + done, bytes.size() - done);
            if (written < 0) {
                if (errno == EINTR)
                    continue;
                return fail(false, errno);
            }
            done += static_cast<std::size_t>(written);
        }
        if (::fsync(m_fd.get()) != 0)
            return fail(false, errno);
        if (!m_fd.close())
            return fail(false, errno);
        return {};
    }

    WholeFileError replace()
    {
        std::function<std::error_code(const std::string&)> hook;
        {
            Hooks& h = hooks();
            std::lock_guard guard(h.lock);
            hook = h.before_replace;
        }
        if (hook) {
            if (const std::error_code error = hook(m_name))
                return { m_name, false, error };
        }
        if (::rename(m_temp.c_str(), m_target.c_str()) != 0)
            return fail(false, errno);
        m_temp.clear();
        return {};
    }

    // The rename is on disk once its folder is.
    WholeFileError sync_folder() const
    {
        const util::Fd folder(::open(m_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!folder)
            return fail(false, errno);
        // EINVAL: a file system that cannot flush a folder; its renames are as durable as it makes them.
        const int error = ::fsync(folder.get()) == 0 || errno == EINVAL ? 0 : errno;
        return error ? fail(false, error) : WholeFileError {};
    }

private:
    WholeFileError fail(bool at_create, int error) const { return { m_name, at_create, errno_code(error) }; }

    // The owner and group of the file replaced, where the system lets us give
    // them; its mode, less what a secret must not grant.
    int keep_owner_and_mode(const struct stat& old) const
    {
        struct stat now { };
        if (::fstat(m_fd.get(), &now) != 0)
            return errno;
        if (now.st_uid != old.st_uid || now.st_gid != old.st_gid) {
            // Only root may give a file away; its owner may still give it a group it belongs to.
            const bool given = ::fchown(m_fd.get(), old.st_uid, old.st_gid) == 0
                || ::fchown(m_fd.get(), static_cast<uid_t>(-1), old.st_gid) == 0;
            if (given && ::fstat(m_fd.get(), &now) != 0)
                return errno;
        }
        mode_t mode = old.st_mode & 07777;
        if (m_mode.secret) {
            mode &= ~static_cast<mode_t>(S_IRWXO);
            // The old file's group bits were for its group, not for ours.
            if (now.st_gid != old.st_gid)
                mode &= ~static_cast<mode_t>(S_IRWXG);
        }
        return ::fchmod(m_fd.get(), mode) == 0 ? 0 : errno;
    }

    std::string m_name;
    std::string m_target;
    std::string m_folder;
    WholeFileMode m_mode;
    std::string m_temp;
    util::Fd m_fd;
};

} // namespace

FileBytes read_file_whole(const std::string& name, std::size_t max_size, bool regular_only)
{
    FileBytes result;
    const auto fail = [&](ReadFailure failure, int error) {
        result.failure = failure;
        result.code = errno_code(error);
        return std::move(result);
    };
    // A pipe without a writer would hold the open until one comes: what is
    // to be refused is opened without waiting, and checked on what was opened.
    const util::Fd file(::open(name.c_str(), O_RDONLY | O_CLOEXEC | (regular_only ? O_NONBLOCK : 0)));
    if (!file)
        return fail(ReadFailure::open, errno);
    if (regular_only) {
        struct stat info { };
        if (::fstat(file.get(), &info) != 0)
            return fail(ReadFailure::open, errno);
        if (!S_ISREG(info.st_mode))
            return fail(ReadFailure::open, EINVAL);
        const int flags = ::fcntl(file.get(), F_GETFL);
        if (flags < 0 || ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
            return fail(ReadFailure::open, errno);
    }
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(file.get(), buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return fail(ReadFailure::read, errno);
        }
        if (got == 0)
            return result;
        result.bytes.append(buffer, static_cast<std::size_t>(got));
        if (result.bytes.size() > max_size)
            return fail(ReadFailure::too_large, EFBIG);
    }
}

WholeFileError write_file_whole(const std::string& name, std::string_view bytes, WholeFileMode mode)
{
    const WholeFile file { name, bytes };
    return write_files_whole({ &file, 1 }, mode);
}

WholeFileError write_files_whole(std::span<const WholeFile> files, WholeFileMode mode)
{
    std::deque<Replacement> replacements;
    for (const WholeFile& file : files) {
        replacements.emplace_back(file.name, mode);
        if (WholeFileError error = replacements.back().write(file.bytes))
            return error;
    }
    for (Replacement& replacement : replacements) {
        if (WholeFileError error = replacement.replace())
            return error;
    }
    std::vector<std::string> synced;
    for (const Replacement& replacement : replacements) {
        if (std::find(synced.begin(), synced.end(), replacement.folder()) != synced.end())
            continue;
        if (WholeFileError error = replacement.sync_folder())
            return error;
        synced.push_back(replacement.folder());
    }
    return {};
}

namespace whole_file_test {

void set_space_left(std::optional<std::size_t> bytes)
{
    Hooks& h = hooks();
    std::lock_guard guard(h.lock);
    h.space_left = bytes;
}

void set_before_replace(std::function<std::error_code(const std::string& name)> hook)
{
    Hooks& h = hooks();
    std::lock_guard guard(h.lock);
    h.before_replace = std::move(hook);
}

} // namespace whole_file_test
