/*
 * Opens real files the way a pathsend response does and checks what comes back: a handle with the
 * length to send, or an error that either marks the path as relative or carries the path and the
 * OS error. The fixture gives each of its tests a fresh directory and removes it afterwards. The
 * permission test runs the open in a child process when needed, because root is not stopped by
 * file modes. The last test leaves the file system aside and follows one descriptor through shared
 * and moved handles.
 */
#include "http/opened_file.hpp"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "response_test_support.hpp"

namespace velmor::http {
namespace {

class PathsendOpen : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char templ[] = "/tmp/velmor_pathsend_XXXXXX";
        ASSERT_NE(::mkdtemp(templ), nullptr);
        dir_ = templ;
    }
    void TearDown() override {
        std::error_code ignored;
        // Restores the mode of the file one test makes unreadable; in the other tests that file
        // does not exist and the error is dropped.
        std::filesystem::permissions(dir_ + "/locked", std::filesystem::perms::owner_all, ignored);
        std::filesystem::remove_all(dir_, ignored);
    }
    std::string write_file(const std::string& name, const std::string& content) {
        std::string path = dir_ + "/" + name;
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before its path is returned.
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }

    std::string dir_;
};

std::string error_text(const VelmorError& error) {
    return error.to_string();
}

TEST_F(PathsendOpen, RelativeAndEmptyPathsAreRefusedBeforeAnyOpen) {
    // "." and "tmp" would open (a directory, or fail with ENOENT) if the path reached the
    // file system; the refusal proves it does not.
    for (const char* path : {"", ".", "tmp", "relative/file.txt", " /leading-space"}) {
        auto opened = open_pathsend_file_blocking(path, std::nullopt);
        ASSERT_FALSE(opened) << path;
        const auto* error = opened.error().get_if<PathsendError>();
        ASSERT_NE(error, nullptr) << path;
        EXPECT_TRUE(error->relative) << path;
        EXPECT_EQ(error_text(opened.error()), "http.response.pathsend requires an absolute path")
            << path;
    }
}

TEST_F(PathsendOpen, FilesThatCannotBeServedAreRefusedWithTheirError) {
    std::string regular = write_file("file", "0123456789");
    std::string fifo = dir_ + "/fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::string link_to_dir = dir_ + "/link";
    ASSERT_EQ(::symlink(dir_.c_str(), link_to_dir.c_str()), 0);

    // The path is a std::string because two rows hold a NUL, where a C string would end early and
    // name the existing file.
    struct Case {
        const char* name;
        std::string path;
        int os_error;
    } cases[] = {
        {"missing file", dir_ + "/missing", ENOENT},
        {"missing directory", dir_ + "/missing/file", ENOENT},
        {"file used as directory", regular + "/x", ENOTDIR},
        // Cut at the NUL the path would name an existing file.
        {"NUL inside", regular + std::string("\0.txt", 5), EINVAL},
        {"NUL at the end", regular + std::string("\0", 1), EINVAL},
        {"directory", dir_, EISDIR},
        {"symlink to a directory", link_to_dir, EISDIR},
        // O_NONBLOCK: the open of a FIFO without a writer does not wait.
        {"FIFO", fifo, EINVAL},
        {"character device", "/dev/null", EINVAL},
    };
    for (const auto& c : cases) {
        auto opened = open_pathsend_file_blocking(c.path, std::nullopt);
        ASSERT_FALSE(opened) << c.name;
        const auto* error = opened.error().get_if<PathsendError>();
        ASSERT_NE(error, nullptr) << c.name;
        EXPECT_FALSE(error->relative) << c.name;
        // Compares the full length, so a path cut at its NUL in the error would fail here.
        EXPECT_EQ(error->path, c.path) << c.name;
        EXPECT_EQ(error->error.os_error, c.os_error) << c.name;
        EXPECT_EQ(error_text(opened.error()), "http.response.pathsend failed for file " + c.path +
                                                  ": " +
                                                  IoError::from_errno(c.os_error).to_string())
            << c.name;
    }
    // The loop builds its expected text with the same IoError formatting, so this case spells the
    // whole message out to pin the wording.
    EXPECT_EQ(error_text(open_pathsend_file_blocking(dir_ + "/missing", std::nullopt).error()),
              "http.response.pathsend failed for file " + dir_ +
                  "/missing: No such file or directory (os error 2)");
}

// The OS error of opening `path`, or 0 when it opened (-1: an error of another kind).
int open_error(const std::string& path) {
    auto opened = open_pathsend_file_blocking(path, std::nullopt);
    if (opened) {
        return 0;
    }
    const auto* error = opened.error().get_if<PathsendError>();
    return error == nullptr ? -1 : error->error.os_error;
}

// The same, as an unprivileged user when this process is root (root opens files whatever
// their mode): the open runs in a child that gives up root first and exits with the error.
int open_error_unprivileged(const std::string& path) {
    // Without root the file modes already apply, so no child is needed.
    if (::geteuid() != 0) {
        return open_error(path);
    }
    constexpr uid_t kNobody = 65534;
    const pid_t child = ::fork();
    if (child < 0) {
        // Negative results below -1 mean the helper itself failed; they match neither 0 nor an
        // errno value.
        return -2;
    }
    if (child == 0) {
        // Groups go first and the user last, since after setuid the process no longer has the
        // right to change its groups. If a step fails the child exits with 254, which the test
        // cannot mistake for success or EACCES.
        if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0 ||
            ::geteuid() == 0) {
            ::_exit(254);
        }
        ::_exit(open_error(path) & 0xff);
    }
    int status = 0;
    // A child ended by a signal has no exit code to read, so it is reported apart.
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
        return -3;
    }
    // An exit status holds 8 bits: the -1 of open_error leaves the child as 255 and is turned back
    // here, while EACCES, 13 on Linux, passes unchanged.
    return WEXITSTATUS(status) == 255 ? -1 : WEXITSTATUS(status);
}

TEST_F(PathsendOpen, UnreadableFileGivesPermissionDenied) {
    std::string path = write_file("locked", "secret");
    // Anyone may pass through the directory and read the other file: only the mode of the
    // locked one stands in the way.
    std::string readable = write_file("readable", "public");
    // mkdtemp creates the directory with mode 0700, which would stop the other user at the
    // directory and give EACCES for the wrong reason.
    ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(readable.c_str(), 0644), 0);
    ASSERT_EQ(::chmod(path.c_str(), 0), 0);
    // The control case: if this open failed too, the EACCES below would prove nothing about the
    // mode of the file.
    EXPECT_EQ(open_error_unprivileged(readable), 0);
    EXPECT_EQ(open_error_unprivileged(path), EACCES);
}

TEST_F(PathsendOpen, LengthIsTheDeclaredOneOrTheFileSize) {
    std::string ten = write_file("ten", "0123456789");
    std::string empty = write_file("empty", "");
    std::string link = dir_ + "/link-to-ten";
    ASSERT_EQ(::symlink(ten.c_str(), link.c_str()), 0);

    struct Case {
        const char* name;
        std::string path;
        // No value means the size of the file is used; a declared 0 is a real length and gives 0
        // even for the ten-byte file.
        std::optional<std::uint64_t> declared;
        std::uint64_t expected;
    } cases[] = {
        {"size", ten, std::nullopt, 10},
        {"empty file", empty, std::nullopt, 0},
        {"symlink to a file", link, std::nullopt, 10},
        // The declared length is taken as is, shorter or longer than the file.
        {"declared shorter", ten, 5, 5},
        {"declared longer", ten, 1000, 1000},
        {"declared zero", ten, 0, 0},
    };
    for (const auto& c : cases) {
        auto opened = open_pathsend_file_blocking(c.path, c.declared);
        ASSERT_TRUE(opened) << c.name << ": " << opened.error().to_string();
        EXPECT_EQ(opened->second, c.expected) << c.name;
        EXPECT_TRUE(opened->first.is_open()) << c.name;
    }
}

TEST_F(PathsendOpen, DescriptorIsReadOnlyCloseOnExecNonBlockingAtOffsetZero) {
    std::string path = write_file("body", "hello pathsend");
    auto opened = open_pathsend_file_blocking(path, std::nullopt);
    ASSERT_TRUE(opened);
    int fd = opened->first.fd();
    // Close-on-exec belongs to the descriptor and is read with F_GETFD; access mode and O_NONBLOCK
    // belong to the open file and need F_GETFL.
    int fd_flags = ::fcntl(fd, F_GETFD);
    int fl_flags = ::fcntl(fd, F_GETFL);
    EXPECT_TRUE(fd_flags & FD_CLOEXEC);
    // O_RDONLY is 0 on Linux, so it cannot be tested as a bit; the access mode is masked out and
    // compared.
    EXPECT_EQ(fl_flags & O_ACCMODE, O_RDONLY);
    EXPECT_TRUE(fl_flags & O_NONBLOCK);
    // Must come before the read, which moves the offset by 14.
    EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 0);
    char buf[32];
    ASSERT_EQ(::read(fd, buf, sizeof buf), 14);
    EXPECT_EQ(std::string(buf, 14), "hello pathsend");
    EXPECT_EQ(::write(fd, "x", 1), -1);
}

TEST(OpenedFile, SharedHandlesCloseWithTheLast) {
    test::ClosingProbe probe;
    OpenedFile first = probe.file();
    ASSERT_TRUE(first.is_open());
    OpenedFile second = first.share();
    EXPECT_EQ(second.fd(), first.fd());

    // A move hands the hold over without adding one: two handles are open before and after it, and
    // the source reports -1.
    OpenedFile moved = std::move(first);
    EXPECT_FALSE(first.is_open());
    EXPECT_EQ(first.fd(), -1);
    // Gives up one of the two holds, so the descriptor stays open until the assignment below drops
    // the last.
    moved.close();
    EXPECT_FALSE(probe.closed());
    second = OpenedFile();
    EXPECT_TRUE(probe.closed());
}

}  // namespace
}  // namespace velmor::http
