// The file a recording is written to, a whole line at a time.
//
// Every line goes out with write(2) as soon as it is made, so whatever has
// been recorded is in the file when the process stops, however it stops.
// finish() also asks the disk to keep it (fsync). A write that fails (a full
// disk, say) cuts the file back to its last whole line, so that it stays a
// valid recording, and leaves the file failed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "result/result.hpp"

namespace record {

class RecordingFile {
  public:
    // Creates the file at path ("-": standard output). An existing file is
    // replaced only with `replace`. Fails with the reason, for example
    // "cannot create out.txt: it exists (--force replaces it)".
    [[nodiscard]] static result::Result<RecordingFile, std::string> open(const std::string& path,
                                                                         bool replace);

    RecordingFile(RecordingFile&& other) noexcept;
    RecordingFile& operator=(RecordingFile&&) = delete;
    RecordingFile(const RecordingFile&) = delete;
    RecordingFile& operator=(const RecordingFile&) = delete;
    ~RecordingFile();

    // Writes the whole text; false when it cannot, with the reason in error().
    [[nodiscard]] bool write(std::string_view text);
    // Syncs and closes the file; false when that fails, with the reason.
    [[nodiscard]] bool finish();

    [[nodiscard]] const std::string& name() const noexcept { return name_; }
    [[nodiscard]] std::uint64_t bytes() const noexcept { return bytes_; }
    // "cannot write out.txt: No space left on device"; empty while all is well.
    [[nodiscard]] const std::string& error() const noexcept { return error_; }

  private:
    RecordingFile(int fd, std::string name, bool owned) noexcept
        : fd_(fd), name_(std::move(name)), owned_(owned) {}

    bool fail(std::string_view doing, int error_number);

    int fd_ = -1;
    std::string name_;   // as shown in messages
    bool owned_ = true;  // closed here (standard output is not)
    std::uint64_t bytes_ = 0;
    std::string error_;
};

}  // namespace record
