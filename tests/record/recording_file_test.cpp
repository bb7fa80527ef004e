// The file a recording goes to: created without replacing anything unless
// asked, written a whole line at a time, with the reason when it fails.
#include "record/recording_file.hpp"

#include <gtest/gtest.h>

#include "test_support/process.hpp"

namespace record {
namespace {

using live::test::read_file;
using live::test::TempDir;
using live::test::write_file;

TEST(RecordingFile, WritesAndFinishes) {
    TempDir folder;
    const std::string path = (folder.path() / "copy.txt").string();
    auto file = RecordingFile::open(path, false);
    ASSERT_TRUE(file) << file.error();
    EXPECT_TRUE(file->write("state {}\n"));
    EXPECT_TRUE(file->write("0 {}\n"));
    // Nine bytes for the state line and five for the frame line, newlines included.
    EXPECT_EQ(file->bytes(), 14u);
    EXPECT_TRUE(file->finish());
    // Read after finish, when the lines must be in the file.
    EXPECT_EQ(read_file(path), "state {}\n0 {}\n");
}

// The refusal must leave the old content alone, which the read after it checks. Replacing empties
// the file even if no line is written afterwards.
TEST(RecordingFile, AnExistingFileIsKeptUnlessReplaced) {
    TempDir folder;
    const std::string path = (folder.path() / "copy.txt").string();
    write_file(path, "an earlier recording\n");
    auto refused = RecordingFile::open(path, false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "cannot create " + path + ": it exists (--force replaces it)");
    EXPECT_EQ(read_file(path), "an earlier recording\n");

    auto replaced = RecordingFile::open(path, true);
    ASSERT_TRUE(replaced) << replaced.error();
    EXPECT_TRUE(replaced->finish());
    EXPECT_EQ(read_file(path), "");
}

// A missing parent folder is not created; the system's own reason ends the message.
TEST(RecordingFile, AMissingFolderIsNamed) {
    TempDir folder;
    const std::string path = (folder.path() / "missing" / "copy.txt").string();
    auto file = RecordingFile::open(path, false);
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error(), "cannot create " + path + ": No such file or directory");
}

// /dev/full can be opened, but writes to it fail for lack of space. The first failure sticks: the
// second write and finish fail too, and bytes stays at 0 because no line got through.
TEST(RecordingFile, AFullDiskFailsTheWriteAndEveryLaterOne) {
    // Replacing has to be allowed here, since the device already exists.
    auto file = RecordingFile::open("/dev/full", true);
    ASSERT_TRUE(file) << file.error();
    EXPECT_FALSE(file->write("state {}\n"));
    EXPECT_EQ(file->error(), "cannot write /dev/full: No space left on device");
    EXPECT_FALSE(file->write("0 {}\n"));
    EXPECT_EQ(file->bytes(), 0u);
    EXPECT_FALSE(file->finish());
}

}  // namespace
}  // namespace record
