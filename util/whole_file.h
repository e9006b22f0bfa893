// Files read whole, and files written whole or not at all: the new bytes go
// to a temporary file in the same folder, which is flushed and renamed over
// the old one, and the folder is flushed. A failure leaves the old file as it was.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

enum class ReadFailure { none, open, read, too_large };

struct FileBytes {
    // What was read; on a failure, what was read before it.
    std::string bytes;
    ReadFailure failure = ReadFailure::none;
    // The cause; EFBIG when the file is larger than the limit.
    std::error_code code;

    bool ok() const { return failure == ReadFailure::none; }
};

// The whole file, up to `max_size` bytes; a larger one fails as too_large.
// With `regular_only`, anything but a regular file (a folder, a pipe) fails
// at open with EINVAL and is not read.
FileBytes read_file_whole(const std::string& name,
    std::size_t max_size = std::numeric_limits<std::size_t>::max(), bool regular_only = false);

struct WholeFileMode {
    // The mode of a file that does not exist yet, less the umask.
    mode_t new_file;
    // The file holds a secret (a private key, a password): the file it
    // replaces loses every bit for others, and its group bits too when the new
    // file cannot keep its group.
    bool secret;
};

// The key files, and chatrelay.ini, which holds the database password and may
// hold the key's.
inline constexpr WholeFileMode k_secret_file_mode { 0600, true };

struct WholeFile {
    std::string name;
    std::string_view bytes;
};

struct WholeFileError {
    // The file that could not be written.
    std::string name;
    // Whether its temporary file could not be made at all.
    bool at_create = false;
    std::error_code code;

    explicit operator bool() const { return static_cast<bool>(code); }
};

// A file that exists keeps its owner and group where the system permits, and
// its mode (see WholeFileMode). A read-only file, or a folder in the file's
// place, is refused.
WholeFileError write_file_whole(const std::string& name, std::string_view bytes, WholeFileMode mode);

// Every temporary file is written and flushed before the first rename, so
// that a failure while writing replaces none of the files.
WholeFileError write_files_whole(std::span<const WholeFile> files, WholeFileMode mode);

namespace whole_file_test {

// A disk with this many bytes left: a write into a temporary file beyond them
// stores what fits and fails with ENOSPC. Nothing: no limit.
void set_space_left(std::optional<std::size_t> bytes);
// Called with the file's name just before its temporary file replaces it; an
// error returned stops the writing there, as a failed rename would.
void set_before_replace(std::function<std::error_code(const std::string& name)> hook);

} // namespace whole_file_test
