#include "http/opened_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace velmor::http {

OpenedFile::Descriptor::~Descriptor() {
    // close(2) releases the descriptor even when it reports an error (Linux), so there is
    // nothing to retry; a read-only file has no unwritten data to lose.
    ::close(fd);
}

OpenedFile::OpenedFile(int fd) : descriptor_(std::make_shared<const Descriptor>(fd)) {}

OpenedFile OpenedFile::share() const {
    OpenedFile other;
    other.descriptor_ = descriptor_;
    return other;
}

namespace {

struct FileFacts {
    mode_t type = 0;  // the S_IFMT bits
    std::uint64_t size = 0;
};

// The type and size of an open descriptor: statx on the descriptor itself, or fstat where
// the kernel (or a sandbox's seccomp filter, which answers EPERM) does not offer statx.
// Returns 0 or an errno value.
int describe(int fd, FileFacts& facts) {
    struct statx stx{};
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_TYPE | STATX_SIZE, &stx) == 0) {
        if ((stx.stx_mask & (STATX_TYPE | STATX_SIZE)) == (STATX_TYPE | STATX_SIZE)) {
            facts.type = stx.stx_mode & S_IFMT;
            facts.size = stx.stx_size;
            return 0;
        }
    } else if (errno != ENOSYS && errno != EPERM) {
        return errno;
    }
    struct stat st{};
    if (::fstat(fd, &st) != 0) {
        return errno;
    }
    facts.type = st.st_mode & S_IFMT;
    facts.size = static_cast<std::uint64_t>(st.st_size);
    return 0;
}

VelmorError open_failed(std::string path, int error) {
    return PathsendError{false, std::move(path), IoError::from_errno(error)};
}

}  // namespace

std::expected<std::pair<OpenedFile, std::uint64_t>, VelmorError> open_pathsend_file_blocking(
    std::string path, std::optional<std::uint64_t> declared_length) {
    if (path.empty() || path.front() != '/') {
        return std::unexpected<VelmorError>(PathsendError{true, {}, {}});
    }
    if (path.find('\0') != std::string::npos) {
        return std::unexpected(open_failed(std::move(path), EINVAL));
    }

    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        return std::unexpected(open_failed(std::move(path), errno));
    }
    OpenedFile file(fd);

    FileFacts facts;
    if (int error = describe(fd, facts); error != 0) {
        return std::unexpected(open_failed(std::move(path), error));
    }
    if (facts.type == S_IFDIR) {
        return std::unexpected(open_failed(std::move(path), EISDIR));
    }
    if (facts.type != S_IFREG) {
        return std::unexpected(open_failed(std::move(path), EINVAL));
    }

    std::uint64_t length = declared_length.value_or(facts.size);
    if (length >= kPathsendSequentialAdviceBytes) {
        (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    }
    return std::pair<OpenedFile, std::uint64_t>(std::move(file), length);
}

}  // namespace velmor::http
