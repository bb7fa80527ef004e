/*
 * Writes a recording to a file or standard output and remembers the first failure. Once error_ is
 * set, write refuses further text, so nothing follows a gap. finish pushes the data to disk,
 * closes what this object opened and gives the final verdict; the destructor only closes, without
 * reporting anything.
 */
#include "record/recording_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace record {

namespace {

std::string reason(int error_number) {
    return std::strerror(error_number);
}

bool is_regular(int fd) {
    struct stat status {};
    return ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
}

}  // namespace

result::Result<RecordingFile, std::string> RecordingFile::open(const std::string& path,
                                                               bool replace) {
    if (path == "-") {
        return RecordingFile(STDOUT_FILENO, "standard output", false);
    }
    // O_EXCL makes the test for an existing file and its creation one step, so a file that appears
    // in between is not overwritten. With replace, the old content is gone as soon as the open
    // succeeds.
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (replace ? O_TRUNC : O_EXCL);
    const int fd = ::open(path.c_str(), flags, 0666);
    if (fd < 0) {
        // Saved first, since building the message could change errno.
        const int error_number = errno;
        if (error_number == EEXIST) {
            return result::fail("cannot create " + path + ": it exists (--force replaces it)");
        }
        return result::fail("cannot create " + path + ": " + reason(error_number));
    }
    return RecordingFile(fd, path, true);
}

// The source is left with -1, so its destructor does not close the descriptor that now belongs
// here.
RecordingFile::RecordingFile(RecordingFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      name_(std::move(other.name_)),
      owned_(other.owned_),
      bytes_(other.bytes_),
      error_(std::move(other.error_)) {}

RecordingFile::~RecordingFile() {
    if (fd_ >= 0 && owned_) {
        ::close(fd_);
    }
}

bool RecordingFile::fail(std::string_view doing, int error_number) {
    error_ = std::string(doing) + " " + name_ + ": " + reason(error_number);
    return false;
}

bool RecordingFile::write(std::string_view text) {
    if (!error_.empty()) {
        return false;
    }
    std::string_view rest = text;
    while (!rest.empty()) {
        const ssize_t written = ::write(fd_, rest.data(), rest.size());
        if (written < 0) {
            const int error_number = errno;
            if (error_number == EINTR) {
                continue;
            }
            // The part of the line that went out would leave the file ending
            // in half a line.
            if (rest.size() != text.size() && is_regular(fd_)) {
                static_cast<void>(::ftruncate(fd_, static_cast<off_t>(bytes_)));
            }
            return fail("cannot write", error_number);
        }
        rest.remove_prefix(static_cast<std::size_t>(written));
    }
    // Counted only when the whole text is out, so a failed write leaves the total at the last
    // complete one.
    bytes_ += text.size();
    return true;
}

bool RecordingFile::finish() {
    if (fd_ < 0) {
        return error_.empty();
    }
    // Only a file on a disk can be synced; a pipe or a terminal has nothing to keep.
    if (is_regular(fd_) && ::fsync(fd_) != 0 && error_.empty()) {
        fail("cannot write", errno);
    }
    // close can still report a failed write, so its result counts too. Standard output is not
    // owned and stays open.
    if (owned_ && ::close(fd_) != 0 && error_.empty()) {
        fail("cannot write", errno);
    }
    // Makes a second finish return the same verdict without closing again, and leaves the
    // destructor nothing to do.
    fd_ = -1;
    return error_.empty();
}

}  // namespace record
