// Files read whole up to a limit, and written whole: modes and owners kept, failures that
// replace nothing, links kept.
#include "util/whole_file.h"

#include "support/test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <vector>

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// Uses EXPECT because ASSERT cannot stand in a function that returns a value. A failed stat gives
// a zeroed struct plus a failed expectation.
struct stat stat_of(const fs::path& path)
{
    // Zero-initialised, so a failed stat leaves zeros rather than indeterminate fields.
    struct stat info { };
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info;
}

class WholeFileTest : public ::testing::Test {
protected:
    // Both test hooks are reset here, so a test that stops at a failed ASSERT leaves no space
    // limit and no rename failure behind for the next test.
    void TearDown() override
    {
        whole_file_test::set_space_left(std::nullopt);
        whole_file_test::set_before_replace({});
    }
    fs::path file(const std::string& name) const { return m_dir.path() / name; }
    // A fresh folder for each test, removed when the fixture ends.
    test::TempDir m_dir;
};

TEST_F(WholeFileTest, NewFilesTakeTheirModeAndAnExistingFileKeepsItsModeLessOthersForASecret)
{
    // The umask can only be read by setting it, so it is set to 0 and at once put back. A new open
    // file then expects 0644 & ~umask; with a umask of 022 that is 0644.
    const mode_t umask = ::umask(0);
    ::umask(umask);
    constexpr WholeFileMode k_open_mode { 0644, false };
    // A secret file drops only the others' bits from an existing mode (0644 becomes 0640, 0666
    // becomes 0660). A new secret file is 0600 whatever the umask.
    const struct {
        WholeFileMode mode;
        std::optional<mode_t> before; // nothing: no file yet
        mode_t after;
    } cases[] = {
        { k_open_mode, std::nullopt, 0644 & ~umask },
        { k_secret_file_mode, std::nullopt, 0600 },
        { k_open_mode, 0666, 0666 },
        { k_secret_file_mode, 0644, 0640 },
        { k_secret_file_mode, 0666, 0660 },
        { k_secret_file_mode, 0600, 0600 },
    };
    for (const auto& c : cases) {
        // Each case starts with no file, unless before asks for one.
        fs::remove(file("f"));
        // Stays 0 when there is no file beforehand.
        ino_t old_inode = 0;
        if (c.before) {
            test::write_file(file("f"), "old");
            ::chmod(file("f").c_str(), *c.before);
            old_inode = stat_of(file("f")).st_ino;
        }
        // The returned error is false on success. The expected mode is printed to tell the cases
        // apart.
        ASSERT_FALSE(write_file_whole(file("f").string(), "new", c.mode)) << c.after;
        EXPECT_EQ(test::read_file(file("f")), "new");
        const struct stat after = stat_of(file("f"));
        EXPECT_EQ(after.st_mode & 07777, c.after) << std::oct << c.after;
        // A different inode shows that the file was replaced by a new one, not rewritten in place.
        EXPECT_NE(after.st_ino, old_inode);
        // Only f is in the folder, so no temporary file was left behind.
        EXPECT_EQ(test::names_in(m_dir.path()), std::vector<std::string> { "f" });
    }
}

TEST_F(WholeFileTest, AFileOfAnotherOwnerKeepsItsOwnerAndGroupWhereTheSystemPermits)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root may give a file to another owner";
    test::write_file(file("key.pem"), "old");
    // chown takes numeric ids, so no user or group needs to exist for them.
    ASSERT_EQ(::chown(file("key.pem").c_str(), 4242, 4243), 0);
    ::chmod(file("key.pem").c_str(), 0644);
    ASSERT_FALSE(write_file_whole(file("key.pem").string(), "new", k_secret_file_mode));
    const struct stat after = stat_of(file("key.pem"));
    EXPECT_EQ(after.st_uid, 4242u);
    EXPECT_EQ(after.st_gid, 4243u);
    // Mode 0644 on a secret file becomes 0640, as in the previous test.
    EXPECT_EQ(after.st_mode & 07777, 0640u);
}

TEST_F(WholeFileTest, AWriterThatCannotGiveTheFileAwayKeepsWhatItMayAndNoGroupBitsForAnotherGroup)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "root stands in for both users";
    constexpr uid_t k_user = 65534;
    constexpr gid_t k_group = 4243;
    ::chmod(m_dir.path().c_str(), 0777);
    // In the first case the writer belongs to the file's group: the group stays, with its bits
    // (0664 becomes 0660). In the second the writer does not: the file takes the writer's own
    // group and mode 0600.
    const struct {
        mode_t before;
        std::vector<gid_t> writer_groups;
        gid_t group_after;
        mode_t after;
    } cases[] = {
        { 0664, { k_group }, k_group, 0660 }, // the writer's group: kept with its bits
        { 0666, {}, k_user, 0600 }, // another group: the writer's own, without the old bits
    };
    for (const auto& c : cases) {
        test::write_file(file("key.pem"), "old");
        ASSERT_EQ(::chown(file("key.pem").c_str(), 0, k_group), 0);
        ::chmod(file("key.pem").c_str(), c.before);
        // The privileges are dropped only in the child, so the parent stays root for the next case
        // and for removing the folder.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // setgroups and setgid must come before setuid. Once the user id has left root, the
            // process can no longer change its groups.
            const bool dropped = ::setgroups(c.writer_groups.size(), c.writer_groups.data()) == 0
                && ::setgid(k_user) == 0 && ::setuid(k_user) == 0;
            ::_exit(
                dropped && !write_file_whole(file("key.pem").string(), "new", k_secret_file_mode) ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << std::oct << c.before;
        const struct stat after = stat_of(file("key.pem"));
        EXPECT_EQ(test::read_file(file("key.pem")), "new");
        // The owner becomes the writer, since an unprivileged process cannot hand the file back to
        // root.
        EXPECT_EQ(after.st_uid, k_user);
        EXPECT_EQ(after.st_gid, c.group_after) << std::oct << c.before;
        EXPECT_EQ(after.st_mode & 07777, c.after) << std::oct << c.before;
    }
}

TEST_F(WholeFileTest, AFailureReplacesNoFileAndLeavesNoTemporaryFile)
{
    const struct {
        const char* name;
        // When set, the number of bytes that may still be written before the disk counts as full.
        // Two bytes fail inside "new a" (five bytes); six cover "new a" with one to spare and fail
        // inside "new b", so the error names b.
        std::optional<std::size_t> space_left;
        const char* stop_before; // the file whose rename fails, or nullptr
        const char* failed; // the file named in the error
        bool at_create;
    } cases[] = {
        { "a full disk at once", 0, nullptr, "a", false },
        { "a full disk part-way through the first file", 2, nullptr, "a", false },
        { "a full disk part-way through the second file", 6, nullptr, "b", false },
        { "a failed first rename", std::nullopt, "a", "a", false },
    };
    for (const auto& c : cases) {
        test::write_file(file("a"), "old a");
        test::write_file(file("b"), "old b");
        whole_file_test::set_space_left(c.space_left);
        // The hook sees each file's name before it is renamed into place. Returning io_error for a
        // makes that rename fail.
        whole_file_test::set_before_replace([&](const std::string& name) {
            return c.stop_before && name == file(c.stop_before).string()
                ? std::make_error_code(std::errc::io_error)
                : std::error_code();
        });
        const WholeFile files[] = { { file("a").string(), "new a" }, { file("b").string(), "new b" } };
        // The error carries the failed file's name, whether creating it failed, and the cause.
        const WholeFileError error = write_files_whole(files, k_secret_file_mode);
        whole_file_test::set_space_left(std::nullopt);
        ASSERT_TRUE(error) << c.name;
        EXPECT_EQ(error.name, file(c.failed).string()) << c.name;
        EXPECT_EQ(error.at_create, c.at_create) << c.name;
        // The disk cases report a full device; the rename case reports the hook's io_error.
        EXPECT_EQ(error.code, c.stop_before ? std::errc::io_error : std::errc::no_space_on_device) << c.name;
        // Both files keep their old contents even when b failed after a had been written in full,
        // so either all of the set is replaced or none of it.
        EXPECT_EQ(test::read_file(file("a")), "old a") << c.name;
        EXPECT_EQ(test::read_file(file("b")), "old b") << c.name;
        // Only a and b remain, so no temporary file is left behind.
        EXPECT_EQ(test::names_in(m_dir.path()), (std::vector<std::string> { "a", "b" })) << c.name;
    }
}

// Writing through a symbolic link rewrites the file it names and keeps the link itself.
TEST_F(WholeFileTest, ALinkStaysALinkToTheFileItNames)
{
    fs::create_directory(file("store"));
    test::write_file(file("store") / "cert.pem", "old");
    fs::create_symlink(file("store") / "cert.pem", file("cert.pem"));
    ASSERT_FALSE(write_file_whole(file("cert.pem").string(), "new", k_secret_file_mode));
    EXPECT_TRUE(fs::is_symlink(file("cert.pem")));
    EXPECT_EQ(test::read_file(file("store") / "cert.pem"), "new");
}

// A folder standing in the file's place, or a missing parent folder, fails at create, and the
// folder stays as it was.
TEST_F(WholeFileTest, AFolderInTheFilesPlaceOrAMissingFolderIsRefusedAtCreate)
{
    fs::create_directory(file("cert.pem"));
    for (const fs::path& name : { file("cert.pem"), file("missing") / "cert.pem" }) {
        const WholeFileError error = write_file_whole(name.string(), "new", k_secret_file_mode);
        ASSERT_TRUE(error) << name;
        EXPECT_TRUE(error.at_create) << name;
        EXPECT_EQ(error.name, name.string());
    }
    EXPECT_TRUE(fs::is_directory(file("cert.pem")));
}

TEST_F(WholeFileTest, AFileIsReadWholeUpToItsLimitAndEachFailureSaysWhere)
{
    test::write_file(file("four"), "1234");
    test::write_file(file("empty"), "");
    fs::create_directory(file("folder"));
    // A named pipe is not a regular file, so regular_only refuses it at open.
    ASSERT_EQ(::mkfifo(file("pipe").c_str(), 0600), 0);
    const struct {
        const char* name;
        std::size_t max_size;
        bool regular_only;
        ReadFailure failure;
        std::errc code;
        const char* bytes;
    } cases[] = {
        { "four", 4, false, ReadFailure::none, {}, "1234" },
        { "four", 3, false, ReadFailure::too_large, std::errc::file_too_large, nullptr },
        { "empty", 0, true, ReadFailure::none, {}, "" },
        { "missing", 4, false, ReadFailure::open, std::errc::no_such_file_or_directory, nullptr },
        { "folder", 4, false, ReadFailure::read, std::errc::is_a_directory, nullptr },
        { "folder", 4, true, ReadFailure::open, std::errc::invalid_argument, nullptr },
        { "pipe", 4, true, ReadFailure::open, std::errc::invalid_argument, nullptr },
    };
    for (const auto& c : cases) {
        const FileBytes read = read_file_whole(file(c.name).string(), c.max_size, c.regular_only);
        EXPECT_EQ(read.failure, c.failure) << c.name << " " << c.max_size;
        EXPECT_EQ(read.ok(), c.failure == ReadFailure::none) << c.name;
        // The bytes are checked on success; on failure the cause is checked instead.
        if (c.bytes)
            EXPECT_EQ(read.bytes, c.bytes) << c.name;
        else
            EXPECT_EQ(read.code, c.code) << c.name << " " << read.code.message();
    }
}

} // namespace
